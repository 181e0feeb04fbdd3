#include "app/ui/list/list.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace app::ui {
namespace {

struct Row {
  std::string id;
  std::string name;
  std::vector<Row> kids;
  bool hasKids = false;  // children present (possibly empty)
  bool operator==(const Row&) const = default;
};
std::string AKListId(const Row& r) { return r.id; }
std::string AKListText(const Row& r) { return r.name; }
const std::vector<Row>* AKListChildren(const Row& r) { return r.hasKids ? &r.kids : nullptr; }

Row R(std::string id) { return Row{id, "name-" + id, {}, false}; }
Row Group(std::string id, std::vector<Row> kids) { return Row{id, id, std::move(kids), true}; }

using Sections = std::vector<AKSection<Row>>;

// "#Title" for a header, the id for an item; children indented by ">".
std::vector<std::string> Shape(const AKTree& t, bool expandAll = true) {
  std::vector<std::string> out;
  for (const AKNode* n : VisibleRows(t, [&](const AKNode*) { return expandAll; })) {
    std::string prefix;
    for (const AKNode* p = n->parent; p; p = p->parent) prefix += ">";
    out.push_back(prefix + (n->type == AKNodeType::section ? "#" : "") + n->id);
  }
  return out;
}

TEST(AKTree, SectionsBecomeFlatTopLevelRows) {
  struct Case {
    Sections in;
    std::vector<std::string> want;
  } cases[] = {
      {{{"A", {R("1"), R("2")}}, {"B", {R("3"), R("4")}}}, {"#A", "1", "2", "#B", "3", "4"}},
      {{{"Empty", {}}, {"B", {R("3")}}}, {"#B", "3"}},   // an empty section gives nothing
      {{{std::nullopt, {R("1"), R("2")}}}, {"1", "2"}},  // no title, no header
      {{{"G", {Group("g", {R("a"), R("b")}), R("c")}}}, {"#G", "g", ">a", ">b", "c"}},
      {{{"A", {R("1"), R("1"), R("2")}}}, {"#A", "1", "2"}},   // a repeated id is skipped
      {{{"A", {R("1")}}, {"A", {R("2")}}}, {"#A", "1", "2"}},  // one header per title
      {{}, {}},
  };
  for (const Case& c : cases) {
    AKTree t;
    t.Rebuild(c.in);
    EXPECT_EQ(Shape(t), c.want);
    for (const AKNode* n : t.roots()) EXPECT_EQ(n->parent, nullptr);
  }
}

TEST(AKTree, EmptyChildListIsALeaf) {
  AKTree t;
  t.Rebuild(Sections{{std::nullopt, {Group("g", {}), Group("h", {R("x")})}}});
  EXPECT_FALSE(t.FindItem("g")->expandable());
  EXPECT_TRUE(t.FindItem("h")->expandable());
  EXPECT_EQ(t.FindItem("x")->parent, t.FindItem("h"));
}

TEST(AKTree, NodesPersistPerIdAndTakeTheLatestItem) {
  AKTree t;
  t.Rebuild(Sections{{"Running", {R("a"), R("b")}}, {"Stopped", {R("c")}}});
  AKNode* a = t.FindItem("a");
  AKNode* c = t.FindItem("c");
  AKNode* running = t.roots()[0];
  EXPECT_EQ(t.nodesCreated(), 5u);
  Row a2 = R("a");
  a2.name = "renamed";
  // a moves to the other section, c to the first: the same node objects, at new places.
  t.Rebuild(Sections{{"Running", {R("c"), R("b")}}, {"Stopped", {a2}}});
  EXPECT_EQ(t.FindItem("a"), a);
  EXPECT_EQ(t.FindItem("c"), c);
  EXPECT_EQ(t.roots()[0], running);
  EXPECT_EQ(a->text, "renamed");
  EXPECT_EQ(a->item<Row>()->name, "renamed");
  EXPECT_EQ(Shape(t), (std::vector<std::string>{"#Running", "c", "b", "#Stopped", "a"}));
  EXPECT_EQ(t.nodesCreated(), 5u);
  // Children are cached and evicted like top-level items.
  t.Rebuild(Sections{{"Running", {Group("p", {R("a"), R("b")})}}});
  EXPECT_EQ(t.FindItem("a"), a);
  EXPECT_EQ(a->parent, t.FindItem("p"));
  EXPECT_EQ(t.FindItem("c"), nullptr);  // evicted
  EXPECT_EQ(t.cachedSections(), 1u);    // "Stopped" evicted
  EXPECT_EQ(t.cachedItems(), 3u);
  EXPECT_EQ(t.nodesCreated(), 6u);
  // An evicted id that comes back gets a new node.
  t.Rebuild(Sections{{"Running", {R("c")}}});
  EXPECT_EQ(t.nodesCreated(), 7u);
  EXPECT_EQ(t.cachedItems(), 1u);
}

TEST(AKTree, SharedSectionsArePointedAtAndKeptUntilTheNextRebuild) {
  AKTree t;
  auto first = std::make_shared<const Sections>(
      Sections{{"Running", {Group("p", {R("a"), R("b")}), R("c")}}});
  std::weak_ptr<const Sections> firstAlive = first;
  EXPECT_EQ(t.Rebuild(first), nullptr);
  // The nodes hold no copies: each points at its item in the shared sections, children too.
  EXPECT_EQ(t.FindItem("p")->item<Row>(), &(*first)[0].items[0]);
  EXPECT_EQ(t.FindItem("b")->item<Row>(), &(*first)[0].items[0].kids[1]);
  EXPECT_EQ(t.FindItem("c")->item<Row>(), &(*first)[0].items[1]);
  first.reset();
  ASSERT_FALSE(firstAlive.expired()) << "the tree keeps the sections its nodes point into";
  EXPECT_EQ(t.FindItem("c")->item<Row>()->name, "name-c");

  Row a2 = R("a");
  a2.name = "renamed";
  auto second = std::make_shared<const Sections>(Sections{{"Stopped", {a2, R("c")}}});
  AKNode* a = t.FindItem("a");
  std::shared_ptr<const void> replaced = t.Rebuild(second);
  // The rebuild hands back what it kept before, and nothing points into that any more.
  EXPECT_EQ(replaced.get(), firstAlive.lock().get());
  EXPECT_EQ(t.FindItem("a"), a);
  EXPECT_EQ(a->item<Row>(), &(*second)[0].items[0]);
  EXPECT_EQ(a->text, "renamed");
  EXPECT_EQ(t.FindItem("p"), nullptr);
  replaced.reset();
  EXPECT_TRUE(firstAlive.expired());
  EXPECT_EQ(Shape(t), (std::vector<std::string>{"#Stopped", "a", "c"}));

  // A rebuild from a plain list copies its items and lets the shared ones go.
  std::weak_ptr<const Sections> secondAlive = second;
  second.reset();
  t.Rebuild(Sections{{"Stopped", {R("a")}}});
  EXPECT_TRUE(secondAlive.expired());
  EXPECT_EQ(t.FindItem("a")->item<Row>()->name, "name-a");
}

TEST(AKTree, RestorePlan) {
  AKTree t;
  std::vector<Row> many;
  for (int i = 0; i < 100; ++i) many.push_back(R(std::to_string(i)));
  t.Rebuild(Sections{{"S", many}});
  auto all = [](const AKNode*) { return true; };
  std::map<std::string, int> rows;
  auto rowsNow = [&] {
    rows.clear();
    int r = 0;
    for (const AKNode* n : VisibleRows(t, all)) rows[n->id] = r++;
  };
  rowsNow();
  // Rows 0..20 are visible.
  auto visible = [&](const AKNode* n) { return rows.at(n->id) <= 20; };
  struct Case {
    std::vector<std::string> selected;
    std::vector<std::string> wantSelect;
    std::optional<std::string> wantScroll;
  } cases[] = {
      {{"5"}, {"5"}, std::nullopt},
      {{"50", "60"}, {"50", "60"}, "50"},        // none visible: scroll to the first
      {{"60", "5"}, {"60", "5"}, std::nullopt},  // one visible: no scroll
      {{"gone", "70"}, {"70"}, "70"},
      {{"gone"}, {}, std::nullopt},
      {{}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    RestorePlan p = PlanRestore(t, c.selected, all, visible);
    std::vector<std::string> got;
    for (const AKNode* n : p.select) got.push_back(n->id);
    EXPECT_EQ(got, c.wantSelect);
    EXPECT_EQ(p.scrollTo ? std::optional<std::string>(p.scrollTo->id) : std::nullopt, c.wantScroll);
  }
  // A node under a collapsed parent has no row and is not restored.
  t.Rebuild(Sections{{"S", {Group("g", {R("k")})}}});
  RestorePlan p = PlanRestore(
      t, {"k"}, [](const AKNode* n) { return n->parent == nullptr; }, all);
  EXPECT_TRUE(p.select.empty());
  EXPECT_EQ(SelectionIds({t.roots()[0], t.FindItem("g"), nullptr}), std::set<std::string>{"g"});
}

TEST(AKTree, TypeSelectSkipsHeaders) {
  AKTree t;
  Row web = R("w");
  web.name = "web";
  Row worker = R("k");
  worker.name = "Worker";
  t.Rebuild(Sections{{"web", {R("a"), web}}, {"more", {worker}}});
  auto rows = VisibleRows(t, [](const AKNode*) { return true; });
  // The header "web" never matches; the item "web" does.
  EXPECT_EQ(TypeSelect(rows, nullptr, "w", false)->id, "w");
  EXPECT_EQ(TypeSelect(rows, t.FindItem("w"), "w", false)->id, "k");  // moves on, any case
  EXPECT_EQ(TypeSelect(rows, t.FindItem("k"), "w", false)->id, "w");  // wraps
  EXPECT_EQ(TypeSelect(rows, t.FindItem("w"), "we", true)->id, "w");  // a growing search stays
  EXPECT_EQ(TypeSelect(rows, nullptr, "more", false), nullptr);
  EXPECT_EQ(TypeSelect(rows, nullptr, "", false), nullptr);
}

}  // namespace
}  // namespace app::ui
