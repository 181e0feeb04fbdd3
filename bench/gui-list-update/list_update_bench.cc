// The outline list under updates: 5,000 rows in two sections shown in a window of the
// offscreen platform, then 100 updates each moving one row (from the first section to the
// other and back, at varying places) with a selection to restore. Each update is timed from
// the new sections to the end of the Qt loop turn that applied them (reload, expansion,
// selection, scroll decision). Prints the figures as key=value on the last line.
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/ui/qt/aklist.h"

namespace {

struct Row {
  std::string id;
  std::string name;
  bool operator==(const Row&) const = default;
};
std::string AKListId(const Row& r) { return r.id; }
std::string AKListText(const Row& r) { return r.name; }
const std::vector<Row>* AKListChildren(const Row&) { return nullptr; }

using Sections = std::vector<app::ui::AKSection<Row>>;

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app::ui::AKList list(app::ui::AKListOptions{28, false, false});
  list.resize(800, 600);
  list.show();
  QCoreApplication::processEvents();

  std::vector<Row> running, stopped;
  for (int i = 0; i < 5000; ++i) {
    Row r{"c" + std::to_string(i), "container-" + std::to_string(i)};
    (i % 2 ? stopped : running).push_back(std::move(r));
  }
  list.setSections(Sections{{"Running", running}, {"Stopped", stopped}});
  QCoreApplication::processEvents();
  list.selectIds({"c10", "c2001"});

  std::vector<double> ms;
  for (int u = 0; u < 100; ++u) {
    // Move one row: from "Running" to "Stopped" on even updates, back on odd ones.
    auto& from = u % 2 ? stopped : running;
    auto& to = u % 2 ? running : stopped;
    const size_t at = (u * 37) % from.size();
    Row r = from[at];
    from.erase(from.begin() + static_cast<long>(at));
    to.insert(to.begin() + static_cast<long>((u * 53) % (to.size() + 1)), r);
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t before = list.applies();
    list.setSections(Sections{{"Running", running}, {"Stopped", stopped}});
    while (list.applies() == before) QCoreApplication::processEvents();
    const auto t1 = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  const double p50 = sorted[sorted.size() / 2];
  const double p99 = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
  const uint64_t created = list.model().tree().nodesCreated();
  std::printf("rows=5000 updates=100 selected=%zu reloads=%llu\n", list.selection().size(),
              static_cast<unsigned long long>(list.model().reloads()));
  std::printf("list_update_ms_p50=%.2f list_update_ms_p99=%.2f nodes_created=%llu\n", p50, p99,
              static_cast<unsigned long long>(created));
  return 0;
}
