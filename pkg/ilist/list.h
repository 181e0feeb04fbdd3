// File: pkg/ilist/list.h
//
// Intrusive doubly linked lists: the element carries its own links, so putting an element on a
// list or taking it off never allocates and takes constant time.
//
//   struct Waiter : pkg::ilist::Entry<Waiter> { int id; };
//   pkg::ilist::List<Waiter> list;
//   Waiter w;
//   list.PushBack(&w);
//   for (Waiter* e = list.Front(); e != nullptr; e = e->Next()) ...;
//   list.Remove(&w);
//
// An element that must be on two lists at once holds two entries and names the one a list uses:
//
//   struct Obj { Entry<Obj> deferred; Entry<Obj> complete; };
//   List<Obj, MemberLinker<Obj, &Obj::deferred>> deferred_list;
//
// Contract:
// - The list never owns its elements; they must outlive their membership.
// - An element is on at most one list per entry at a time. `PushFront`, `PushBack`, `InsertAfter`
//   and `InsertBefore` take an element that is on no list of that entry; the insert operations
//   need their anchor on this list. `Remove` takes an element on this list or on none: removing an
//   unlinked element that is not the head changes nothing. Nothing is checked.
// - `Reset` forgets the elements without touching their links.
// - Every operation but `Len` is O(1).
// - Not synchronised: the owner's lock guards a list and the links of its elements.
#ifndef TAMS_PKG_ILIST_LIST_H_
#define TAMS_PKG_ILIST_LIST_H_

#include <cstddef>

namespace pkg::state {
template <typename T>
struct TypeOfImpl;
}  // namespace pkg::state

namespace pkg::ilist {

// The links of one list membership.
template <class T>
class Entry {
 public:
  T* Next() const { return next_; }
  T* Prev() const { return prev_; }
  void SetNext(T* e) { next_ = e; }
  void SetPrev(T* e) { prev_ = e; }

 private:
  template <typename>
  friend struct pkg::state::TypeOfImpl;  // saved-state records of lists (list_state.h)
  T* next_ = nullptr;
  T* prev_ = nullptr;
};

// Finds the entry of an element that derives from Entry<T>.
template <class T>
struct BaseLinker {
  static Entry<T>& Get(T* e) { return *static_cast<Entry<T>*>(e); }
};

// Finds the entry of an element that holds it as member M.
template <class T, Entry<T> T::*M>
struct MemberLinker {
  static Entry<T>& Get(T* e) { return e->*M; }
};

template <class T, class Linker = BaseLinker<T>>
class List {
 public:
  constexpr List() = default;

  void Reset() { head_ = tail_ = nullptr; }
  bool Empty() const { return head_ == nullptr; }
  T* Front() const { return head_; }
  T* Back() const { return tail_; }
  size_t Len() const {
    size_t n = 0;
    for (T* e = head_; e != nullptr; e = L(e).Next()) n++;
    return n;
  }

  void PushFront(T* e) {
    L(e).SetNext(head_);
    L(e).SetPrev(nullptr);
    if (head_ != nullptr) {
      L(head_).SetPrev(e);
    } else {
      tail_ = e;
    }
    head_ = e;
  }

  void PushBack(T* e) {
    L(e).SetNext(nullptr);
    L(e).SetPrev(tail_);
    if (tail_ != nullptr) {
      L(tail_).SetNext(e);
    } else {
      head_ = e;
    }
    tail_ = e;
  }

  // Moves all of m before this list's elements; m becomes empty.
  void PushFrontList(List* m) {
    if (head_ == nullptr) {
      head_ = m->head_;
      tail_ = m->tail_;
    } else if (m->head_ != nullptr) {
      L(head_).SetPrev(m->tail_);
      L(m->tail_).SetNext(head_);
      head_ = m->head_;
    }
    m->Reset();
  }

  // Moves all of m after this list's elements; m becomes empty.
  void PushBackList(List* m) {
    if (head_ == nullptr) {
      head_ = m->head_;
      tail_ = m->tail_;
    } else if (m->head_ != nullptr) {
      L(tail_).SetNext(m->head_);
      L(m->head_).SetPrev(tail_);
      tail_ = m->tail_;
    }
    m->Reset();
  }

  // Inserts x after e.
  void InsertAfter(T* e, T* x) {
    T* n = L(e).Next();
    L(x).SetNext(n);
    L(x).SetPrev(e);
    L(e).SetNext(x);
    if (n != nullptr) {
      L(n).SetPrev(x);
    } else {
      tail_ = x;
    }
  }

  // Inserts x before e.
  void InsertBefore(T* e, T* x) {
    T* p = L(e).Prev();
    L(x).SetNext(e);
    L(x).SetPrev(p);
    L(e).SetPrev(x);
    if (p != nullptr) {
      L(p).SetNext(x);
    } else {
      head_ = x;
    }
  }

  void Remove(T* e) {
    T* p = L(e).Prev();
    T* n = L(e).Next();
    if (p != nullptr) {
      L(p).SetNext(n);
    } else if (head_ == e) {
      head_ = n;
    }
    if (n != nullptr) {
      L(n).SetPrev(p);
    } else if (tail_ == e) {
      tail_ = p;
    }
    L(e).SetNext(nullptr);
    L(e).SetPrev(nullptr);
  }

 private:
  template <typename>
  friend struct pkg::state::TypeOfImpl;  // saved-state records of lists (list_state.h)
  static Entry<T>& L(T* e) { return Linker::Get(e); }
  T* head_ = nullptr;
  T* tail_ = nullptr;
};

}  // namespace pkg::ilist

#endif  // TAMS_PKG_ILIST_LIST_H_
