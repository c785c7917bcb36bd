// A copy of menu rows with texts of its own, shown by the popup while the live rows may change:
// back-end notifications run inside the popup's event loop and may rebuild the project rows.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include <FL/Fl_Menu_Item.H>

class MenuSnapshot {
 public:
  // Copies every row of `rows` up to and including the menu's final terminator.
  explicit MenuSnapshot(const Fl_Menu_Item* rows);
  MenuSnapshot(const MenuSnapshot&) = delete;
  MenuSnapshot& operator=(const MenuSnapshot&) = delete;

  const Fl_Menu_Item* rows() const { return m_rows.data(); }

  // The row of `live` that `chosen` (a row of this copy) stands for: the row at the same
  // position when it still has the same command, user data and text, else the one row with
  // the same command and user data; null when the menu no longer has it.
  Fl_Menu_Item* match(const Fl_Menu_Item* chosen, const Fl_Menu_Item* live) const;

 private:
  std::vector<Fl_Menu_Item> m_rows;
  std::deque<std::string> m_texts;
};
