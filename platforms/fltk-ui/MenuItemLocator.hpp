// Finds one row of a toolkit menu each time it is used, by position or by label, so that rows
// inserted or removed elsewhere in the menu never leave it pointing at the wrong row.
#pragma once

#include <cstring>
#include <string>

#include <FL/Fl_Menu_.H>
#include <FL/Fl_Menu_Item.H>

// The row after `row` on the same level, hidden rows included (the toolkit's next() passes
// over hidden rows, and over one more when it starts on a hidden row); a submenu's rows are
// passed over with it.
inline const Fl_Menu_Item* next_row(const Fl_Menu_Item* row) {
  if (row->flags & FL_SUBMENU) {
    int depth = 0;
    for (++row;; ++row) {
      if (row->text == nullptr) {
        if (depth == 0) return row + 1;
        --depth;
      } else if (row->flags & FL_SUBMENU) {
        ++depth;
      }
    }
  }
  return row + 1;
}

// The row index a locator names, or -1 when there is none.
template <typename T>
int fl_find_menu_item(const Fl_Menu_* parent, T locator);

// A position; a negative one counts from the end of the row array.
template <>
inline int fl_find_menu_item<int>(const Fl_Menu_* parent, int locator) {
  return locator >= 0 ? locator : parent->size() + locator;
}

// A full label. A top-level submenu title with that label wins over any other row, so that a
// project named like the submenu (project rows lie above it) cannot take its place.
template <>
inline int fl_find_menu_item<const char*>(const Fl_Menu_* parent, const char* locator) {
  const Fl_Menu_Item* const rows = parent->menu();
  if (rows == nullptr || locator == nullptr) return -1;
  for (const Fl_Menu_Item* row = rows; row->text != nullptr; row = next_row(row)) {
    if (row->submenu() && std::strcmp(row->text, locator) == 0) {
      return static_cast<int>(row - rows);
    }
  }
  return parent->find_index(locator);
}

inline void setVisible(Fl_Menu_Item* item, bool value) {
  if (item == nullptr) return;
  if (value) {
    item->show();
  } else {
    item->hide();
  }
}

inline void setActive(Fl_Menu_Item* item, bool value) {
  if (item == nullptr) return;
  if (value) {
    item->activate();
  } else {
    item->deactivate();
  }
}

template <typename T>
struct Fl_Menu_Item_Locator {
  Fl_Menu_* parent = nullptr;
  T locator{};
  int offset = 0;
  // The last label set through this locator.
  std::string _label;

  void locate(Fl_Menu_* menu, T where, int add) {
    parent = menu;
    locator = where;
    offset = add;
  }

  int find() const { return fl_find_menu_item<T>(parent, locator); }

  int index() const { return find() + offset; }

  // Null when the locator names no row (its label is gone, or the position is off the menu),
  // so that every operation below is then a no-op rather than a write outside the array.
  Fl_Menu_Item* get() const {
    if (parent == nullptr || parent->menu() == nullptr) return nullptr;
    const int found = find();
    const int at = found + offset;
    if (found < 0 || at < 0 || at >= parent->size() - 1) return nullptr;
    return const_cast<Fl_Menu_Item*>(parent->menu()) + at;
  }
  Fl_Menu_Item* operator->() const { return get(); }
  operator Fl_Menu_Item*() const { return get(); }

  // The menu owns its row texts, so the row gets its own copy of the label.
  void label(const std::string& text) {
    _label = text;
    if (get() == nullptr) return;
    parent->replace(index(), _label.c_str());
  }

  void show() { setVisible(get(), true); }
  void hide() { setVisible(get(), false); }
  void visible(bool value) { setVisible(get(), value); }

  bool has_submenu() const {
    const Fl_Menu_Item* const row = get();
    return row != nullptr && (row->flags & FL_SUBMENU) && row[1].text != nullptr;
  }

  // Inserts after the row: the new row becomes the first child when the row is a submenu.
  int add(const char* text, int shortcut, Fl_Callback* callback, void* data, int flags) {
    if (get() == nullptr) return -1;
    return parent->insert(index() + 1, text, shortcut, callback, data, flags);
  }
};
