// The selection list's model: the rows and pages of a list that does not fit, the empty list, the
// rows that fit a table, and the answer of a chosen item; the list paged on a terminal.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "fixture.h"
#include "rzui/select.h"
#include "ui/terminal.h"

namespace {

using rzui::SelectionViewController;
using rzui_test::select;

std::vector<std::string> items(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("c" + std::to_string(i));
  return out;
}

std::vector<std::string> rows(const SelectionViewController& c) {
  std::vector<std::string> out;
  for (int r = 0; r < c.rowCount(); ++r) out.push_back(c.rowText(r));
  return out;
}

using Rows = std::vector<std::string>;

// Eleven items, pages of four: 0-3, 4-7, then 7-10 (the last page ends with the last item); "Up"
// from there shows 3-6, and again 0-3, where it does nothing.
TEST_F(select, ElevenItemsInPagesOfFour) {
  SelectionViewController c(items(11));
  c.reload(6);
  EXPECT_EQ(1, c.needScroll);
  EXPECT_EQ(Rows({"Up", "c0", "c1", "c2", "c3", "Down"}), rows(c));
  EXPECT_FALSE(c.rowEnabled(0));
  struct Step {
    int row;
    Rows shown;
  } steps[] = {
      {5, {"Up", "c4", "c5", "c6", "c7", "Down"}},
      {5, {"Up", "c7", "c8", "c9", "c10", "Down"}},
      {5, {"Up", "c7", "c8", "c9", "c10", "Down"}},  // nothing further down
      {0, {"Up", "c3", "c4", "c5", "c6", "Down"}},
      {0, {"Up", "c0", "c1", "c2", "c3", "Down"}},
      {0, {"Up", "c0", "c1", "c2", "c3", "Down"}},
  };
  for (const Step& s : steps) {
    c.choose(s.row);
    c.reload(6);
    EXPECT_EQ(s.shown, rows(c));
    EXPECT_EQ(-1, c.result());
  }
  EXPECT_TRUE(c.rowEnabled(5));
  // The third item of the second page: its position in the whole list plus 1.
  c.choose(5);
  c.reload(6);
  c.choose(3);
  EXPECT_EQ(4 + 2 + 1, c.result());
}

TEST_F(select, EmptyListsAndListsThatFit) {
  SelectionViewController empty(items(0));
  empty.reload(8);
  EXPECT_EQ("No items to select.", empty.header());
  EXPECT_EQ(0, empty.rowCount());
  empty.choose(-1);
  EXPECT_EQ(0, empty.result());

  SelectionViewController three(items(3));
  three.reload(8);
  EXPECT_EQ("Select:", three.header());
  EXPECT_EQ(0, three.needScroll);
  EXPECT_EQ(Rows({"c0", "c1", "c2"}), rows(three));
  three.choose(1);
  EXPECT_EQ(2, three.result());
}

// Rows that fit: the pitch is the row height (44 when not positive) plus 2; a page too small for
// one item still offers one, so that every item can be reached.
TEST_F(select, RowsThatFitATable) {
  EXPECT_EQ((480 - 92) / 46, SelectionViewController::fitRows(480, 44, 0));
  EXPECT_EQ((480 - 92) / 46, SelectionViewController::fitRows(480, 0, 0));
  EXPECT_EQ((480 - 40 - 44) / 22, SelectionViewController::fitRows(480, 20, 10));
  SelectionViewController c(items(5));
  c.reload(2);
  EXPECT_EQ(Rows({"Up", "c0", "Down"}), rows(c));
  for (int i = 0; i < 4; ++i) {
    c.choose(2);
    c.reload(2);
  }
  EXPECT_EQ(Rows({"Up", "c4", "Down"}), rows(c));
}

// On a terminal of ten lines the list pages four items at a time.
TEST_F(select, ATerminalPagesTheListByItsHeight) {
  int master = -1, slave = -1;
  char name[256];
  winsize size{10, 80, 0, 0};
  ASSERT_EQ(0, openpty(&master, &slave, name, nullptr, &size));
  ui::testing::setBackend(std::make_unique<ui::TerminalBackend>(name));
  auto chosen = std::async(std::launch::async, [] { return rzui::ModalSelect::show_select_dialog("t", items(11)); });
  std::string out;
  auto read_until = [&](const std::string& needle, size_t from) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.find(needle, from) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{master, POLLIN, 0};
      char buf[512];
      ssize_t n = ::poll(&p, 1, 100) > 0 ? ::read(master, buf, sizeof buf) : 0;
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
  };
  read_until("Number: ", 0);
  EXPECT_NE(std::string::npos, out.find("2) c0\r\n  3) c1\r\n  4) c2\r\n  5) c3\r\n  6) Down\r\n  0) Cancel"));
  const size_t first = out.size();
  ASSERT_EQ(2, ::write(master, "6\n", 2));
  read_until("Number: ", first);
  EXPECT_NE(std::string::npos, out.find("2) c4", first));
  ASSERT_EQ(2, ::write(master, "4\n", 2));
  EXPECT_EQ(7u, chosen.get());
  ui::testing::setBackend(nullptr);
  ::close(master);
  ::close(slave);
}

}  // namespace
