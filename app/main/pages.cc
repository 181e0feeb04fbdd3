#include "app/main/pages.h"

#include "app/docker/qt/pages.h"
#include "app/k8s/qt/pages.h"
#include "app/machines/qt/pages.h"

namespace app {

ui::Pages ApplicationPages() {
  ui::Pages pages;
  docker::qt::AddPages(pages);
  k8s::qt::AddPages(pages);
  machines::qt::AddPages(pages);
  return pages;
}

}  // namespace app
