// The selection list as a portable model: an item section that pages its items with "Up" and
// "Down" rows once they do not fit, and a "Cancel" row. The backend shows its rows and hands the
// user's choices back on the UI thread (ui::ListScreen).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui/backend.h"

namespace rzui {

class SelectionViewController : public ui::ListScreen {
 public:
  enum class RowKind { Item, Up, Down };

  explicit SelectionViewController(std::vector<std::string> items) : selectionArray(std::move(items)) {}

  // Rows of the item section that fit a table of this height: the pitch is the row height (44
  // when not positive) plus 2.
  static int fitRows(double tableHeight, double rowHeight, double contentOffset);
  // A reload: the rows of the item section for fit rows; paging starts once the items do not fit
  // and stays on.
  void reload(int fit);

  int numberOfRowsInSection(int section) const;
  std::string titleForHeaderInSection(int section) const;
  RowKind rowKind(int row) const;
  int rowToItemNumber(int row) const;
  // A row of section 0 (item, "Up", "Down") or section 1 ("Cancel") chosen.
  void didSelectRow(int section, int row);

  // ui::ListScreen
  void layout(int fit) override { reload(fit); }
  std::string header() const override { return titleForHeaderInSection(0); }
  int rowCount() const override { return numberOfRowsInSection(0); }
  std::string rowText(int row) const override;
  bool rowEnabled(int row) const override;
  std::string cancelText() const override;
  void choose(int row) override { row < 0 ? didSelectRow(1, 0) : didSelectRow(0, row); }
  int result() const override { return ret; }

  int32_t ret = -1;
  std::vector<std::string> selectionArray;
  int32_t rowsNumber = 0;
  int32_t baseRowNumber = 0;
  int32_t needScroll = 0;

 private:
  int32_t page() const { return rowsNumber - 2; }
};

// Shows the selection list on the UI thread and blocks until it is finished: 0 for cancelled,
// otherwise the chosen item's position plus 1. The title is not shown.
struct ModalSelect {
  static uint64_t show_select_dialog(const std::string& title, const std::vector<std::string>& items);
};

}  // namespace rzui
