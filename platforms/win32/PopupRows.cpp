// Copies menu rows level by level into the popup's own rows.
#include "platforms/win32/PopupRows.hpp"

#include <FL/Fl.H>

namespace {

// The row after the terminator of the level that starts at `row`.
const Fl_Menu_Item* skipLevel(const Fl_Menu_Item* row) {
  while (row->text != nullptr) row = (row->flags & FL_SUBMENU) ? skipLevel(row + 1) : row + 1;
  return row + 1;
}

}  // namespace

PopupRows::PopupRows(const Fl_Menu_Item* rows) {
  if (rows != nullptr) copyLevel(rows);
  terminate();
}

const Fl_Menu_Item* PopupRows::source(const Fl_Menu_Item* shown) const {
  if (shown < m_rows.data() || shown >= m_rows.data() + m_rows.size()) return nullptr;
  return m_sources[shown - m_rows.data()];
}

int PopupRows::height() const {
  constexpr int kLeading = 4;
  int rowHeight = 1;
  int count = 0;
  for (const Fl_Menu_Item* row = rows(); row->text != nullptr; row = row->next()) {
    int h = 0;
    row->measure(&h, nullptr);
    if (h + kLeading > rowHeight) rowHeight = h + kLeading;
    ++count;
  }
  if (count == 0) return 0;
  return rowHeight * count - kLeading + 2 * Fl::box_dx(FL_UP_BOX) + 3;
}

// Copies the rows of one level; returns the row after its terminator.
const Fl_Menu_Item* PopupRows::copyLevel(const Fl_Menu_Item* row) {
  while (row->text != nullptr) {
    if (row->flags & FL_MENU_INVISIBLE) {
      row = (row->flags & FL_SUBMENU) ? skipLevel(row + 1) : row + 1;
      continue;
    }
    Fl_Menu_Item shown = *row;
    shown.shortcut_ = 0;
    shown.callback_ = nullptr;
    shown.user_data_ = nullptr;
    const bool submenu = row->flags & (FL_SUBMENU | FL_SUBMENU_POINTER);
    int flags = row->flags & (FL_MENU_DIVIDER | FL_MENU_INACTIVE);
    if (submenu) flags |= FL_SUBMENU;
    if (!submenu && (row->flags & FL_MENU_VALUE)) flags |= FL_MENU_TOGGLE | FL_MENU_VALUE;
    if (row->flags & FL_MENU_INACTIVE) flags &= ~(FL_MENU_TOGGLE | FL_MENU_VALUE);
    shown.flags = flags;
    m_rows.push_back(shown);
    m_sources.push_back(row);
    if (row->flags & FL_SUBMENU_POINTER) {
      if (const auto* children = static_cast<const Fl_Menu_Item*>(row->user_data()))
        copyLevel(children);
      terminate();
      ++row;
    } else if (row->flags & FL_SUBMENU) {
      row = copyLevel(row + 1);
      terminate();
    } else {
      ++row;
    }
  }
  return row + 1;
}

void PopupRows::terminate() {
  m_rows.push_back(Fl_Menu_Item{});
  m_sources.push_back(nullptr);
}
