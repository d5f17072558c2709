#ifndef QUORVEL_LISTEDIT_H_
#define QUORVEL_LISTEDIT_H_

#include <cstddef>
#include <vector>

#include "quorvel/call.h"

// The new list of an "add" or "rem" edit, computed from the list the
// service holds now. The service keeps at most 100 entries per list.
//
// Plain functions; any thread.
namespace quorvel {

inline constexpr size_t kMaxListLength = 100;

// "add": the current entries, then each item that equals none already in
// the list (items added earlier in this edit included) while the list has
// room; "rem": the current entries, in order, that equal none of the
// items. kNone gives the items themselves.
template <typename T>
std::vector<T> editList(const std::vector<T>& current, const std::vector<T>& items, ListEdit edit) {
  auto contains = [](const std::vector<T>& list, const T& entry) {
    for (const T& e : list) {
      if (e == entry) return true;
    }
    return false;
  };
  if (edit == ListEdit::kNone) return items;
  std::vector<T> out;
  if (edit == ListEdit::kRemove) {
    for (const T& entry : current) {
      if (!contains(items, entry)) out.push_back(entry);
    }
    return out;
  }
  out = current;
  for (const T& item : items) {
    if (out.size() >= kMaxListLength) break;
    if (!contains(out, item)) out.push_back(item);
  }
  return out;
}

}  // namespace quorvel

#endif  // QUORVEL_LISTEDIT_H_
