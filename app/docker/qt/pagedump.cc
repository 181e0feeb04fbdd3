/*
 * Reads the live widgets of a Docker page and packs what they show into one JSON object. Each
 * public function takes the state name and label texts from the page's current stack widget and
 * the subtitle if it is visible, then passes the object to DumpList, which adds rows, names,
 * positions, children and selection. The containers page adds its row buttons, popover and tip,
 * the volumes page its button positions, confirmation box and sheet. The result is a snapshot:
 * positions hold until the window moves, or the list scrolls or changes.
 */
#include "app/docker/qt/pagedump.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <string>

#include "app/docker/qt/containersview.h"
#include "app/docker/qt/imagesview.h"
#include "app/docker/qt/volumesview.h"
#include "app/ui/qt/aklist.h"

namespace app::docker::qt {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The point must be in w's own coordinates. Row and row button rectangles are relative to the
// list's viewport, so callers pass the viewport for them, not the list or the page.
QJsonArray At(QWidget* w, const QPoint& p) {
  const QPoint g = w->mapToGlobal(p);
  return QJsonArray{g.x(), g.y()};
}

// The state a page's stack shows: its widget's name without the page's prefix.
QString StateName(QWidget* w) {
  if (!w) return {};
  const QString n = w->objectName();
  // Matching the suffix lets one function serve differently prefixed pages: "dockerLoading" gives
  // "loading". A name with none of the three endings is returned whole.
  if (n.endsWith("Loading")) return "loading";
  if (n.endsWith("Disabled")) return "disabled";
  if (n.endsWith("Content")) return "content";
  return n;
}

// The visible label texts under a widget, in the order of its children.
QJsonArray Texts(QWidget* root) {
  QJsonArray out;
  // isVisible() is also false when an ancestor is hidden, so a page in a tab that is not shown
  // gives an empty array.
  if (!root || !root->isVisible()) return out;
  for (QLabel* l : root->findChildren<QLabel*>()) {
    if (l->isVisible() && !l->text().isEmpty()) out.append(l->text());
  }
  return out;
}

// The list's rows in order: sections as "#title", items by id, an expanded item's children
// after it; each shown item's text, centre and the selection.
void DumpList(ui::AKList* list, QJsonObject& o) {
  QJsonArray rows;
  QJsonObject names, at, children;
  QWidget* vp = list->viewport();
  auto item = [&](const ui::AKNode* n) {
    rows.append(Q(n->id));
    names[Q(n->id)] = Q(n->text);
    const QRect r = list->visualRect(list->indexOfId(n->id));
    // A row scrolled out of view stays in "rows" and "names" but gets no entry in "rowAt", so a
    // missing position means that there is nothing to click.
    if (!r.isEmpty() && vp->rect().intersects(r)) {
      // The point lies 120 pixels in from the row's left edge, at mid height. A row 48 high with
      // its top at 96 and its left at 0 gives (120, 119) in the viewport, which At then maps to
      // the screen.
      at[Q(n->id)] = At(vp, QPoint(r.left() + 120, r.center().y()));
    }
  };
  for (const ui::AKNode* n : list->model().tree().roots()) {
    if (n->type != ui::AKNodeType::item) {
      rows.append(Q("#" + n->text));
      continue;
    }
    item(n);
    if (n->children.empty()) continue;
    QJsonArray kids;
    for (const ui::AKNode* c : n->children) kids.append(Q(c->id));
    // Child ids are recorded for a collapsed item too; "rows" gets them just when the item is
    // expanded. Comparing the two tells whether it is open.
    children[Q(n->id)] = kids;
    if (list->isExpanded(list->indexOfId(n->id))) {
      for (const ui::AKNode* c : n->children) item(c);
    }
  }
  o["rows"] = rows;
  o["names"] = names;
  o["rowAt"] = at;
  o["children"] = children;
  QJsonArray sel;
  for (const std::string& id : list->selection()) sel.append(Q(id));
  o["selection"] = sel;
  o["listFocus"] = list->hasFocus();
}

// Null stands for no box on screen. Buttons are keyed by their label, and each centre is mapped
// through the button itself because its rect is in its own coordinates.
QJsonValue Box(QMessageBox* box) {
  if (!box || !box->isVisible()) return QJsonValue::Null;
  QJsonObject buttons;
  for (QAbstractButton* b : box->buttons()) {
    const QPoint c = b->rect().center();
    buttons[b->text()] = At(b, c);
  }
  return QJsonObject{
      {"title", box->text()}, {"informative", box->informativeText()}, {"buttons", buttons}};
}

}  // namespace

QJsonObject DumpContainers(ContainersView& v) {
  QJsonObject o;
  o["state"] = StateName(v.currentState());
  o["texts"] = Texts(v.currentState());
  o["turnOnFocus"] = v.turnOnButton()->hasFocus();
  o["subtitle"] = v.subtitleLabel()->isVisible() ? v.subtitleLabel()->text() : QString();
  o["search"] = v.searchField()->text();
  DumpList(v.list(), o);
  QJsonObject buttons, busy;
  QWidget* vp = v.list()->viewport();
  for (const ui::AKNode* n : v.list()->model().tree().roots()) {
    // Collects the root and, if it is expanded, its children, so that buttons are reported for
    // shown rows. A section title also lands here and is dropped by the type check below.
    std::vector<const ui::AKNode*> shown{n};
    if (v.list()->isExpanded(v.list()->indexOfId(n->id))) {
      shown.insert(shown.end(), n->children.begin(), n->children.end());
    }
    for (const ui::AKNode* s : shown) {
      if (s->type != ui::AKNodeType::item) continue;
      QJsonObject b;
      QJsonArray spinning;
      for (const ContainersView::ButtonAt& a : v.buttonsOf(s->id)) {
        QString name;
        switch (a.hit.kind) {
          case RowHit::Kind::kPort:
            name = "port" + QString::number(a.hit.index);
            break;
          case RowHit::Kind::kLink:
            name = "link";
            break;
          case RowHit::Kind::kInfo:
            name = "info";
            break;
          case RowHit::Kind::kStartStop:
            name = "startStop";
            break;
          case RowHit::Kind::kDelete:
            name = "delete";
            break;
          case RowHit::Kind::kGear:
            name = "gear";
            break;
          case RowHit::Kind::kNone:
            // This continues the loop over the buttons, not the switch, so a hit of no kind adds
            // no entry with an empty name.
            continue;
        }
        b[name] = At(vp, a.rect.center());
        if (a.busy) spinning.append(name);
      }
      buttons[Q(s->id)] = b;
      // A row appears in "busy" only if at least one of its buttons spins, while "buttons" has an
      // entry for each shown item, even an empty one.
      if (!spinning.isEmpty()) busy[Q(s->id)] = spinning;
    }
  }
  o["buttons"] = buttons;
  o["busy"] = busy;
  QWidget* pop = v.popover();
  o["popover"] = pop && pop->isVisible() ? pop->objectName() : QString();
  o["popoverTexts"] = pop && pop->isVisible() ? Texts(pop) : QJsonArray();
  QWidget* tip = v.tip();
  o["tip"] = tip && tip->isVisible() ? Texts(tip) : QJsonArray();
  return o;
}

QJsonObject DumpImages(ImagesView& v) {
  QJsonObject o;
  o["state"] = StateName(v.currentState());
  o["texts"] = Texts(v.currentState());
  o["subtitle"] = v.subtitleLabel()->isVisible() ? v.subtitleLabel()->text() : QString();
  DumpList(v.list(), o);
  return o;
}

QJsonObject DumpVolumes(VolumesView& v) {
  QJsonObject o;
  o["state"] = StateName(v.currentState());
  o["texts"] = Texts(v.currentState());
  o["subtitle"] = v.subtitleLabel()->isVisible() ? v.subtitleLabel()->text() : QString();
  DumpList(v.list(), o);
  QJsonObject del, open;
  QWidget* vp = v.list()->viewport();
  for (const ui::AKNode* n : v.list()->model().tree().roots()) {
    if (n->type != ui::AKNodeType::item) continue;
    const QRect d = v.deleteButtonRect(n->id), op = v.openButtonRect(n->id);
    // An empty rectangle means that the row has no place in the view, so the id is left out
    // instead of getting a false position.
    if (!d.isEmpty()) del[Q(n->id)] = At(vp, d.center());
    if (!op.isEmpty()) open[Q(n->id)] = At(vp, op.center());
  }
  o["deleteAt"] = del;
  o["openAt"] = open;
  o["confirm"] = Box(v.confirmBox());
  QDialog* sheet = v.sheet();
  if (sheet && sheet->isVisible()) {
    QJsonObject s{{"texts", Texts(sheet)}};
    if (auto* edit = sheet->findChild<QLineEdit*>()) {
      s["name"] = edit->text();
      s["nameFocus"] = edit->hasFocus();
    }
    QJsonObject buttons;
    for (QPushButton* b : sheet->findChildren<QPushButton*>()) {
      // Here a label maps to whether the button is enabled, unlike the confirmation box, where it
      // maps to a position.
      if (b->isVisible()) buttons[b->text()] = b->isEnabled();
    }
    s["buttons"] = buttons;
    o["sheet"] = s;
  } else {
    o["sheet"] = QJsonValue::Null;
  }
  return o;
}

}  // namespace app::docker::qt
