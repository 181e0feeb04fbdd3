/*
 * Exercises intrusive lists, whose links live in the elements, in three ways: hand-traced edge
 * cases, one pair of elements on two lists at once, and a long random run compared with a vector
 * after each step. The elements are owned by the tests and the lists merely link them, so an
 * element's address must not change while it is on a list.
 */
#include "pkg/ilist/list.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace pkg::ilist {
namespace {

struct Elem : Entry<Elem> {
  explicit Elem(int v) : value(v) {}
  int value;
  Entry<Elem> second;  // a second membership for the two-list case
};

// Follows the inherited entry, so it suits lists with the default linker; a list linked through
// second would be walked along the wrong links.
template <class L>
std::vector<int> Values(const L& l) {
  std::vector<int> v;
  for (Elem* e = l.Front(); e != nullptr; e = e->Next()) v.push_back(e->value);
  return v;
}

TEST(ListTest, EdgeCases) {
  Elem a(1), b(2), c(3), x(9);
  List<Elem> l;
  l.PushBack(&a);
  l.Remove(&a);
  EXPECT_TRUE(l.Empty());
  EXPECT_EQ(l.Back(), nullptr);
  EXPECT_EQ(a.Next(), nullptr);
  EXPECT_EQ(a.Prev(), nullptr);

  List<Elem> empty1, empty2;
  empty1.PushBackList(&empty2);
  EXPECT_TRUE(empty1.Empty());
  l.PushBack(&x);
  l.PushBackList(&empty2);
  EXPECT_EQ(Values(l), (std::vector<int>{9}));

  List<Elem> m;
  m.PushBack(&a);
  m.PushBack(&b);
  l.PushFrontList(&m);
  EXPECT_EQ(Values(l), (std::vector<int>{1, 2, 9}));
  EXPECT_TRUE(m.Empty());
  EXPECT_EQ(l.Back(), &x);
  EXPECT_EQ(x.Prev(), &b);

  l.InsertBefore(&a, &c);
  EXPECT_EQ(l.Front(), &c);
  EXPECT_EQ(Values(l), (std::vector<int>{3, 1, 2, 9}));
  EXPECT_EQ(l.Len(), 4u);

  l.Reset();
  EXPECT_TRUE(l.Empty());
  EXPECT_NE(c.Next(), nullptr);  // the former elements keep their links

  // Removing an element that is on no list changes nothing.
  List<Elem> one;
  Elem y(5), z(6);
  one.PushBack(&y);
  // z has null links and is neither head nor tail, so Remove leaves both ends alone.
  one.Remove(&z);
  EXPECT_EQ(Values(one), (std::vector<int>{5}));
}

TEST(ListTest, TwoMemberships) {
  Elem a(1), b(2);
  List<Elem> first;
  List<Elem, MemberLinker<Elem, &Elem::second>> second;
  first.PushBack(&a);
  first.PushBack(&b);
  // The order is the reverse of first, so mixing up the two entries would show.
  second.PushBack(&b);
  second.PushBack(&a);
  EXPECT_EQ(Values(first), (std::vector<int>{1, 2}));
  EXPECT_EQ(second.Front(), &b);
  EXPECT_EQ(b.second.Next(), &a);
  first.Remove(&a);
  EXPECT_EQ(second.Back(), &a);  // untouched
}

// Random operations against a std::vector model.
TEST(ListTest, ModelCheck) {
  std::mt19937 rng(4121);
  std::vector<Elem> pool;
  // Growing the vector relocates elements, which is harmless while none is linked; addresses are
  // taken after the last one is in.
  for (int i = 0; i < 32; i++) pool.emplace_back(i);
  std::vector<bool> on(pool.size());
  List<Elem> l;
  std::vector<int> model;
  for (int step = 0; step < 20000; step++) {
    int i = rng() % pool.size();
    Elem* e = &pool[i];
    switch (rng() % 5) {
      case 0:
        if (!on[i]) {
          l.PushFront(e);
          model.insert(model.begin(), i);
          on[i] = true;
        }
        break;
      case 1:
        if (!on[i]) {
          l.PushBack(e);
          model.push_back(i);
          on[i] = true;
        }
        break;
      case 2:
        if (on[i]) {
          l.Remove(e);
          model.erase(std::find(model.begin(), model.end(), i));
          on[i] = false;
        }
        break;
      case 3:
      case 4:
        // The anchor is drawn from the model, which ensures that it is on the list, as both insert
        // operations require. An element's value equals its pool index, so the model can hold
        // plain indices.
        if (!on[i] && !model.empty()) {
          int anchor = model[rng() % model.size()];
          auto it = std::find(model.begin(), model.end(), anchor);
          if (rng() % 2) {
            l.InsertAfter(&pool[anchor], e);
            model.insert(it + 1, i);
          } else {
            l.InsertBefore(&pool[anchor], e);
            model.insert(it, i);
          }
          on[i] = true;
        }
        break;
    }
    ASSERT_EQ(Values(l), model);
    // Values follows next links and never reads the tail, so the back is compared separately.
    if (!model.empty()) {
      ASSERT_EQ(l.Back()->value, model.back());
    } else {
      ASSERT_EQ(l.Back(), nullptr);
    }
  }
}

}  // namespace
}  // namespace pkg::ilist
