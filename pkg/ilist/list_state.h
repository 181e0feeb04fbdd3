// File: pkg/ilist/list_state.h
//
// Saved-state records (pkg/state) of intrusive lists: a list is saved as its "head" and "tail",
// an element's links as "next" and "prev", all by reference, so that a loaded list links the
// loaded elements in the same order. A package that saves a list names its records by
// specialising the two name traits below, next to the element type's other records:
//
//   template <>
//   struct pkg::ilist::ListRecordName<pkg::ilist::List<Waiter>> {
//     static constexpr const char* kName = "pkg/example.waiterList";
//   };
//   template <>
//   struct pkg::ilist::EntryRecordName<Waiter> {
//     static constexpr const char* kName = "pkg/example.waiterEntry";
//   };
//
// The element's own record saves its links by handing its `Entry<T>` to the sink (a field of
// that type, or the base subobject through Sink::Save/Source::Load in its hooks).
//
// Contract: a list and its elements are saved as they are; the owner's lock must be held or
// the list idle. A load does not check that the links are consistent (that head's prev is
// null, that following next from head reaches tail): the owner of the list does that in its
// after-load step when a broken list would harm it (see CheckedLinks).
#ifndef TAMS_PKG_ILIST_LIST_STATE_H_
#define TAMS_PKG_ILIST_LIST_STATE_H_

#include <cstddef>

#include "pkg/ilist/list.h"
#include "pkg/state/record.h"

namespace pkg::ilist {

// Specialised by the package that saves List<T, L> / the links Entry<T>.
template <class ListT>
struct ListRecordName;
template <class T>
struct EntryRecordName;

// True when the list reads back whole: head has no prev, every element's next has it as prev,
// following next from head ends at tail after at most `limit` elements, and the elements are
// distinct (a cycle runs over the limit). A loaded list that fails this must not be used.
template <class T, class L>
bool CheckedLinks(const List<T, L>& list, size_t limit) {
  T* prev = nullptr;
  size_t n = 0;
  for (T* e = list.Front(); e != nullptr; e = L::Get(e).Next()) {
    if (++n > limit || L::Get(e).Prev() != prev) return false;
    prev = e;
  }
  return prev == list.Back();
}

}  // namespace pkg::ilist

template <class T, class L>
  requires requires { pkg::ilist::ListRecordName<pkg::ilist::List<T, L>>::kName; }
struct pkg::state::TypeOfImpl<pkg::ilist::List<T, L>> {
  using ListT = pkg::ilist::List<T, L>;
  static const TypeInfo& Get() {
    static const TypeInfo info = MakeRecord<ListT>(&Describe);
    return info;
  }
  static void Describe(RecordBuilder<ListT>& b) {
    b.Name(pkg::ilist::ListRecordName<ListT>::kName)
        .Field("head", &ListT::head_)
        .Field("tail", &ListT::tail_);
  }
};

template <class T>
  requires requires { pkg::ilist::EntryRecordName<T>::kName; }
struct pkg::state::TypeOfImpl<pkg::ilist::Entry<T>> {
  using EntryT = pkg::ilist::Entry<T>;
  static const TypeInfo& Get() {
    static const TypeInfo info = MakeRecord<EntryT>(&Describe);
    return info;
  }
  static void Describe(RecordBuilder<EntryT>& b) {
    b.Name(pkg::ilist::EntryRecordName<T>::kName)
        .Field("next", &EntryT::next_)
        .Field("prev", &EntryT::prev_);
  }
};

#endif  // TAMS_PKG_ILIST_LIST_STATE_H_
