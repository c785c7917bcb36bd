// Copies of menu rows for the popup, and finding a chosen row again in the live menu.
#include "platforms/fltk-ui/MenuSnapshot.hpp"

#include <cstring>

namespace {

bool same_command(const Fl_Menu_Item& a, const Fl_Menu_Item& b) {
  return a.callback() == b.callback() && a.user_data() == b.user_data();
}

bool same_text(const Fl_Menu_Item& a, const Fl_Menu_Item& b) {
  if (a.text == nullptr || b.text == nullptr) return a.text == b.text;
  return std::strcmp(a.text, b.text) == 0;
}

}  // namespace

MenuSnapshot::MenuSnapshot(const Fl_Menu_Item* rows) {
  if (rows == nullptr) {
    // With no rows, the copy holds one zeroed row, whose null text ends the menu at once.
    m_rows.resize(1);
    std::memset(static_cast<void*>(m_rows.data()), 0, sizeof(Fl_Menu_Item));
    return;
  }
  // size() counts the final terminator, so it is copied too.
  const int count = rows->size();
  m_rows.assign(rows, rows + count);
  for (Fl_Menu_Item& row : m_rows) {
    if (row.text == nullptr) continue;
    // A deque never moves its elements on emplace_back, so every stored c_str stays valid.
    m_texts.emplace_back(row.text);
    row.text = m_texts.back().c_str();
  }
}

Fl_Menu_Item* MenuSnapshot::match(const Fl_Menu_Item* chosen, const Fl_Menu_Item* live) const {
  if (chosen == nullptr || live == nullptr) return nullptr;
  const Fl_Menu_Item* const first = m_rows.data();
  // `chosen` must point into this copy; a row from anywhere else gives null.
  if (chosen < first || chosen >= first + m_rows.size()) return nullptr;
  const int position = static_cast<int>(chosen - first);
  const int live_count = live->size();
  Fl_Menu_Item* const rows = const_cast<Fl_Menu_Item*>(live);
  // The live menu's final terminator is excluded from the position check.
  if (position < live_count - 1 && same_command(rows[position], *chosen) &&
      same_text(rows[position], *chosen)) {
    return rows + position;
  }
  // Fallback: the first live row with text and the same callback and user data is returned,
  // whatever its text and position now.
  for (int i = 0; i < live_count - 1; ++i) {
    if (rows[i].text != nullptr && same_command(rows[i], *chosen)) return rows + i;
  }
  return nullptr;
}
