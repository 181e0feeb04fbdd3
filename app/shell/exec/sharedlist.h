// File: app/shell/exec/sharedlist.h
//
// `SharedList<T>`: an optional list (absent: not known yet) held read-only behind a shared
// pointer, so that a worker can build from the list the main thread published while the main
// thread goes on replacing it: the worker keeps the list it was given alive, and nobody writes
// to a list once it is shared. It reads like the std::optional<std::vector<T>> it replaces.
//
//   app::exec::SharedList<Row> rows = std::vector<Row>{...};
//   if (rows) for (const Row& r : *rows) ...;
//   std::shared_ptr<const std::vector<Row>> keep = rows.share();   // for another thread
//   std::shared_ptr<const Row> first(keep, &(*keep)[0]);           // a row, without a copy
//
// Thread safety: a SharedList object is a value of one thread; the list it shares is immutable
// and may be read on any thread that holds a share.
#ifndef TAMS_APP_SHELL_EXEC_SHAREDLIST_H_
#define TAMS_APP_SHELL_EXEC_SHAREDLIST_H_

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace app::exec {

template <class T>
class SharedList {
 public:
  using List = std::vector<T>;

  SharedList() = default;
  SharedList(std::nullopt_t) {}  // NOLINT: reads like the optional it replaces
  SharedList(List v)             // NOLINT
      : list_(std::make_shared<const std::optional<List>>(std::move(v))) {}
  SharedList(std::optional<List> v) {  // NOLINT
    if (v) list_ = std::make_shared<const std::optional<List>>(std::move(v));
  }

  bool has_value() const { return list_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const List& operator*() const { return **list_; }
  const List* operator->() const { return &**list_; }
  const List& value() const { return list_->value(); }
  // The list as the optional the pure builders take.
  const std::optional<List>& get() const { return list_ ? *list_ : None(); }
  operator const std::optional<List>&() const { return get(); }  // NOLINT
  // A share of the list for another thread (nullptr while absent).
  std::shared_ptr<const List> share() const {
    if (!list_) return nullptr;
    return std::shared_ptr<const List>(list_, &**list_);
  }

  // Equal lists; one shared list equals itself without a comparison of its rows.
  bool operator==(const SharedList& o) const { return list_ == o.list_ || get() == o.get(); }

 private:
  static const std::optional<List>& None() {
    static const std::optional<List> kNone;
    return kNone;
  }
  std::shared_ptr<const std::optional<List>> list_;
};

}  // namespace app::exec

#endif  // TAMS_APP_SHELL_EXEC_SHAREDLIST_H_
