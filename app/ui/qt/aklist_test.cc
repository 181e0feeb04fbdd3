/*
 * Runs a real AKList in a window and checks its rows, selection, scrolling, menus and node reuse
 * after section updates and simulated input. The AKList functions for Row are how the list reads a
 * test row; no test calls them itself. Most tests go through Update, which hands over sections and
 * then runs the event loop, because updates after the first one are deferred. Tests about that
 * timing call setSections directly and run the loop themselves.
 */
#include "app/ui/qt/aklist.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QMenu>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

namespace app::ui {
namespace {

struct Row {
  std::string id;
  std::string name;
  std::vector<Row> kids;
  // Compares id, name and the kids at every depth, so a change to a nested row makes two lists of
  // sections unequal and the update counts as a new one.
  bool operator==(const Row&) const = default;
};
std::string AKListId(const Row& r) { return r.id; }
std::string AKListText(const Row& r) { return r.name; }
// A leaf gives null, not a pointer to an empty vector. The pointer leads into r itself and is good
// only as long as r lives.
const std::vector<Row>* AKListChildren(const Row& r) { return r.kids.empty() ? nullptr : &r.kids; }

using Sections = std::vector<AKSection<Row>>;

Row R(const std::string& id) { return Row{id, "row " + id, {}}; }
// The range is half open: Many(0, 100) gives the ids "0" to "99". With from at or past to, the
// result is empty.
std::vector<Row> Many(int from, int to) {
  std::vector<Row> out;
  for (int i = from; i < to; ++i) out.push_back(R(std::to_string(i)));
  return out;
}

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list = std::make_unique<AKList>(AKList::Options{24, false, false});
    // In Fatal mode the tester aborts the run when a model signal or index breaks the rules of
    // Qt's item models, so each test that updates this list checks its model as well.
    tester = std::make_unique<QAbstractItemModelTester>(
        &list->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    list->resize(300, 240);  // about nine rows
    list->show();
    // The tests measure and click real row rectangles, which need a window that has been laid out
    // and exposed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(list.get()));
  }
  // Applies sections and lets the deferred update run.
  void Update(const Sections& s) {
    list->setSections(s);
    QCoreApplication::processEvents();
  }
  QRect RectOf(const std::string& id) { return list->visualRect(list->indexOfId(id)); }
  // A row that is partly in view counts as visible. visualRect uses viewport coordinates, so a row
  // scrolled away lies outside the viewport's rectangle.
  bool Visible(const std::string& id) { return RectOf(id).intersects(list->viewport()->rect()); }

  std::unique_ptr<AKList> list;
  // Declared after list, so it is destroyed first, while the model it watches still exists.
  std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST_F(ListTest, RowsHeadersAndHeights) {
  Update({{"A", {R("1"), R("2")}}, {"B", {R("3"), R("4")}}, {"Empty", {}}});
  // Two headers and four items make six rows; the section without items adds no header.
  ASSERT_EQ(list->model().rowCount({}), 6);
  const QModelIndex h = list->model().index(0, 0, {});
  EXPECT_EQ(h.data().toString(), "A");
  EXPECT_FALSE(list->model().flags(h) & Qt::ItemIsSelectable);
  EXPECT_EQ(list->visualRect(h).height(), 28);
  EXPECT_EQ(RectOf("1").height(), 24);
  // A click on a header selects nothing; a click on an item selects it.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(h).center());
  EXPECT_TRUE(list->selection().empty());
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, RectOf("2").center());
  EXPECT_EQ(list->selection(), std::set<std::string>{"2"});
  // The arrow keys pass the header "B".
  QTest::keyClick(list->viewport(), Qt::Key_Down);
  // The rows are A, 1, 2, B, 3, 4. Down from "2" at row 2 would land on the header at row 3, so it
  // goes on to "3" at row 4.
  EXPECT_EQ(list->selection(), std::set<std::string>{"3"});
  QTest::keyClick(list->viewport(), Qt::Key_Up);
  EXPECT_EQ(list->selection(), std::set<std::string>{"2"});
}

TEST_F(ListTest, SelectionFollowsIdsAcrossMovesAndSections) {
  QSignalSpy spy(list.get(), &AKList::selectionChanged);
  Update({{"Running", {R("a"), R("b"), R("c")}}, {"Stopped", {R("d")}}});
  list->selectIds({"b", "d"});
  EXPECT_EQ(list->selection(), (std::set<std::string>{"b", "d"}));
  // Counted after selectIds, which may announce changes of its own; the checks below compare
  // against this base.
  const int noticesBefore = spy.count();
  // b moves to "Stopped", d to "Running": both stay selected at their new rows.
  Update({{"Running", {R("d"), R("a")}}, {"Stopped", {R("c"), R("b")}}});
  EXPECT_EQ(list->selection(), (std::set<std::string>{"b", "d"}));
  EXPECT_EQ(spy.count(), noticesBefore);  // the same ids: no change announced
  EXPECT_TRUE(list->selectionModel()->isSelected(list->indexOfId("b")));
  // The rows are now Running, d, a, Stopped, c, b, which puts b at row 5.
  EXPECT_EQ(list->indexOfId("b").row(), 5);
  // d disappears: dropped from the selection, and that is announced once.
  Update({{"Stopped", {R("c"), R("b")}}});
  EXPECT_EQ(list->selection(), std::set<std::string>{"b"});
  EXPECT_EQ(spy.count(), noticesBefore + 1);
  EXPECT_EQ(spy.last().at(0).value<std::set<std::string>>(), std::set<std::string>{"b"});
  // Eviction: every node of an id that left the list is gone.
  EXPECT_EQ(list->model().tree().FindItem("d"), nullptr);
  // Sections are evicted too: "Running" went away with its rows and "Stopped" is left.
  EXPECT_EQ(list->model().tree().cachedSections(), 1u);
}

TEST_F(ListTest, ScrollsOnlyWhenNoSelectedRowStaysVisible) {
  Update({{std::nullopt, Many(0, 100)}});
  list->selectIds({"3", "5"});
  ASSERT_TRUE(Visible("3"));
  // 3 moves far down, 5 stays visible: no scroll.
  std::vector<Row> rows = Many(0, 100);
  // Rotates positions 3 to 89 left by one: "3" lands at row 89, about 2136 pixels down at 24 a
  // row, while "5" moves up to row 4 and stays in view.
  std::rotate(rows.begin() + 3, rows.begin() + 4, rows.begin() + 90);
  Update({{std::nullopt, rows}});
  EXPECT_EQ(list->verticalScrollBar()->value(), 0);
  EXPECT_EQ(list->selection(), (std::set<std::string>{"3", "5"}));
  // Both move out of sight: the view scrolls to the first of them (the lower former row).
  std::vector<Row> moved;
  for (const Row& r : rows) {
    if (r.id != "3" && r.id != "5") moved.push_back(r);
  }
  // Inserted in ascending order, so the second insert does not shift the first: "5" ends at row 60
  // and "3" at row 80. Before this update "5" was at row 4 and "3" at row 89, which makes "5" the
  // one to scroll to.
  moved.insert(moved.begin() + 60, R("5"));
  moved.insert(moved.begin() + 80, R("3"));
  Update({{std::nullopt, moved}});
  EXPECT_GT(list->verticalScrollBar()->value(), 0);
  EXPECT_TRUE(Visible("5"));
  EXPECT_EQ(list->selection(), (std::set<std::string>{"3", "5"}));
}

TEST_F(ListTest, EqualSectionsDoNotReloadAndLaterOnesWaitForTheLoop) {
  // Calls setSections directly, since Update would run the event loop and hide which updates wait
  // for it.
  list->setSections(Sections{{"A", {R("1")}}});
  EXPECT_EQ(list->model().reloads(), 1u);  // the first update is at once
  const int scroll = list->verticalScrollBar()->value();
  list->setSections(Sections{{"A", {R("1")}}});
  QCoreApplication::processEvents();
  EXPECT_EQ(list->model().reloads(), 1u);
  EXPECT_EQ(list->verticalScrollBar()->value(), scroll);
  list->setSections(Sections{{"A", {R("1"), R("2")}}});
  // Still the header and one row.
  EXPECT_EQ(list->model().rowCount({}), 2);  // not yet
  list->setSections(Sections{{"A", {R("1"), R("2"), R("3")}}});
  QCoreApplication::processEvents();
  // One immediate update and two queued ones: the queue is not merged into its last entry, and the
  // equal update added nothing.
  EXPECT_EQ(list->model().reloads(), 3u);  // each queued update ran, in order
  EXPECT_EQ(list->model().rowCount({}), 4);
}

TEST_F(ListTest, ExpandedRowsAndNodesSurviveReloads) {
  Row group{"p", "project", {R("x"), R("y")}};
  Update({{std::nullopt, {group, R("z")}}});
  // The address is kept to show that the same node object, not an equal new one, stands for "p"
  // after the reload.
  const AKNode* node = list->model().tree().FindItem("p");
  list->setExpanded(list->indexOfId("p"), true);
  group.kids.push_back(R("w"));
  Update({{std::nullopt, {R("z"), group}}});
  EXPECT_EQ(list->model().tree().FindItem("p"), node);
  EXPECT_TRUE(list->isExpanded(list->indexOfId("p")));
  // p, x, y and z were created by the first update, w by the second. The section without a title
  // adds no node to the count.
  EXPECT_EQ(list->model().tree().nodesCreated(), 5u);  // only "w" was new
}

TEST_F(ListTest, DoubleClicksSendOneIdAndToggleGroups) {
  Row group{"p", "project", {R("x")}};
  Update({{"S", {group, R("z")}}});
  QSignalSpy spy(list.get(), &AKList::itemDoubleClicked);
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, RectOf("z").center());
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).value<std::string>(), "z");
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, RectOf("p").center());
  // A double click on a group does both: it sends the group's id and expands it.
  EXPECT_EQ(spy.count(), 2);
  EXPECT_TRUE(list->isExpanded(list->indexOfId("p")));
  // A header and the space below the last row send nothing.
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {},
                     list->visualRect(list->model().index(0, 0, {})).center());
  // A header of 28 pixels and the rows p, x and z of 24 each end at 100, far above this point.
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {},
                     QPoint(10, list->viewport()->height() - 5));
  EXPECT_EQ(spy.count(), 2);
}

TEST_F(ListTest, ContextMenuBelongsToTheRowUnderThePointer) {
  Update({{"S", {R("a"), R("b"), R("c")}}});
  std::vector<std::string> asked;
  list->setMenuProvider([&](QMenu& m, const AKNode& n) {
    asked.push_back(n.id);
    m.addAction(QString::fromStdString("Stop " + n.id));
  });
  auto menu = list->menuAt(RectOf("b").center());
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(asked, std::vector<std::string>{"b"});
  EXPECT_EQ(menu->actions().at(0)->text(), "Stop b");
  EXPECT_EQ(list->menuAt(list->visualRect(list->model().index(0, 0, {})).center()), nullptr);
  EXPECT_EQ(list->menuAt(QPoint(10, list->viewport()->height() - 5)), nullptr);
  // The header and the empty space gave no menu without asking the provider, so "b" is still the
  // one entry.
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(ListTest, InitialSelectionSurvivesTheFirstUpdate) {
  AKList fresh;
  fresh.setInitialSelection({"abc"});
  // A first update is applied at once, so the selection can be checked without running the event
  // loop, and without showing this list.
  fresh.setSections(Sections{{std::nullopt, {R("x"), R("abc")}}});
  EXPECT_EQ(fresh.selection(), std::set<std::string>{"abc"});
  // Later updates restore what the list has, not the initial selection.
  fresh.selectIds({"x"});
  fresh.setSections(Sections{{std::nullopt, {R("abc"), R("x"), R("y")}}});
  QCoreApplication::processEvents();
  EXPECT_EQ(fresh.selection(), std::set<std::string>{"x"});
}

TEST_F(ListTest, SingleSelectionAndTypeSelect) {
  // No fixed row height and both flags on, where the fixture's list has 24 and both off.
  AKList single(AKList::Options{std::nullopt, true, true});
  single.resize(300, 300);
  single.show();
  Row web{"w", "web", {}};
  Row worker{"k", "worker", {}};
  single.setSections(Sections{{"web", {R("1"), web}}, {"other", {worker}}});
  single.selectIds({"1", "w"});
  EXPECT_EQ(single.selection().size(), 1u);
  single.selectIds({});
  // A keyboard search begins at the current row. Without one it begins at the top, where the
  // header "web" is the first text starting with "w".
  single.setCurrentIndex({});
  single.keyboardSearch("w");
  EXPECT_EQ(single.selection(), std::set<std::string>{"w"});  // not the header "web"
  EXPECT_EQ(single.indentation(), 0);
}

}  // namespace
}  // namespace app::ui

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Widgets need a QApplication, so it must exist before the first test's SetUp and outlive them
  // all.
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
