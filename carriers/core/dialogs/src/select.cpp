// The selection list: rows, pages and the choice.
#include "rzui/select.h"

#include <algorithm>

#include "rzui/alerts.h"

namespace rzui {

namespace {

constexpr double kDefaultRowHeight = 44;
// A paged section shows "Up", at least one item and "Down".
constexpr int kFewestPagedRows = 3;

}  // namespace

int SelectionViewController::fitRows(double tableHeight, double rowHeight, double contentOffset) {
  const int pitch = static_cast<int>((rowHeight > 0 ? rowHeight : kDefaultRowHeight) + 2);
  return static_cast<int>(tableHeight - 4 * contentOffset - 2 * pitch) / pitch;
}

void SelectionViewController::reload(int fit) {
  const int items = static_cast<int>(selectionArray.size());
  fit = std::max(fit, 0);
  if (fit < items) needScroll = 1;
  rowsNumber = fit < items ? fit : items;
  // A page too small for one item could never offer one: it shows one item at least.
  if (needScroll && rowsNumber < kFewestPagedRows) rowsNumber = std::min(kFewestPagedRows, items + 2);
  baseRowNumber = std::clamp(baseRowNumber, 0, std::max(0, items - std::max(1, page())));
}

int SelectionViewController::numberOfRowsInSection(int section) const { return section == 0 ? rowsNumber : 1; }

std::string SelectionViewController::titleForHeaderInSection(int section) const {
  if (section != 0) return std::string();
  return RZSimpleLocalizedString(selectionArray.empty() ? "No items to select." : "Select:");
}

SelectionViewController::RowKind SelectionViewController::rowKind(int row) const {
  if (needScroll && row == 0) return RowKind::Up;
  if (needScroll && row == rowsNumber - 1) return RowKind::Down;
  return RowKind::Item;
}

int SelectionViewController::rowToItemNumber(int row) const {
  return needScroll ? row + baseRowNumber - 1 : row + baseRowNumber;
}

std::string SelectionViewController::rowText(int row) const {
  switch (rowKind(row)) {
    case RowKind::Up: return RZSimpleLocalizedString("Up");
    case RowKind::Down: return RZSimpleLocalizedString("Down");
    case RowKind::Item: break;
  }
  const int item = rowToItemNumber(row);
  return item >= 0 && item < static_cast<int>(selectionArray.size()) ? selectionArray[item] : std::string();
}

bool SelectionViewController::rowEnabled(int row) const { return rowKind(row) != RowKind::Up || baseRowNumber != 0; }

std::string SelectionViewController::cancelText() const { return RZSimpleLocalizedString("Cancel"); }

void SelectionViewController::didSelectRow(int section, int row) {
  const int items = static_cast<int>(selectionArray.size());
  if (section != 0) {
    ret = 0;
    return;
  }
  if (row < 0 || row >= rowsNumber) return;
  switch (rowKind(row)) {
    case RowKind::Item: {
      const int item = rowToItemNumber(row);
      if (item >= 0 && item < items) ret = item + 1;
      return;
    }
    case RowKind::Up:
      if (baseRowNumber >= 1) baseRowNumber = std::max(0, baseRowNumber - page());
      return;
    case RowKind::Down: {
      const int last = rowToItemNumber(rowsNumber - 2);
      if (last < items) baseRowNumber = last + page() < items ? baseRowNumber + page() : std::max(0, items - page());
      return;
    }
  }
}

uint64_t ModalSelect::show_select_dialog(const std::string& title, const std::vector<std::string>& items) {
  SelectionViewController controller(items);
  ui::DialogSpec spec;
  spec.kind = ui::WindowKind::List;
  spec.title = title;
  spec.items = items;
  spec.screen = &controller;
  const int answer = ui::backend().ask(spec).button;
  return answer > 0 ? static_cast<uint64_t>(answer) : 0;
}

}  // namespace rzui
