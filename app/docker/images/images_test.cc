/*
 * Hands hand-made image and container records to BuildImagesPage and checks the page that comes
 * back: sections, subtitle, tip, buttons, menus and clipboard texts. The fixture keeps the inputs
 * as members and passes pointers to them, so a test edits a member and calls Build again to see
 * the effect. Each image id is one letter repeated 64 times behind the "sha256:" prefix, which
 * lets Ids name a row by a single character. No window or event loop is involved.
 */
#include "app/docker/images/images.h"

#include <gtest/gtest.h>

#include "app/shell/text/search.h"

namespace app::docker::images {
namespace {

// The parentheses matter: with braces the initializer-list constructor wins and the string would
// have two characters.
const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');
const std::string kHexC(64, 'c');

DKImage Img(const std::string& hex, std::optional<std::vector<std::string>> tags, int64_t size = 0,
            int64_t shared = 0) {
  DKImage i;
  i.id = "sha256:" + hex;
  i.repoTags = std::move(tags);
  i.size = size;
  i.sharedSize = shared;
  // The same moment as the fixture's nowSeconds, so these images have an age of zero.
  i.created = 1'700'000'000;
  return i;
}

DKContainer Using(const std::string& image_id, const std::string& state) {
  DKContainer c;
  // The id follows from the state, so two containers in the same state would share an id.
  c.id = "c-" + state;
  c.imageId = image_id;
  c.state = state;
  return c;
}

std::vector<std::string> Ids(const std::vector<ImageRow>& rows) {
  std::vector<std::string> out;
  // "sha256:" takes indexes 0 to 6, so index 7 is the first hex digit.
  for (const ImageRow& r : rows) out.push_back(r.id.substr(7, 1));
  return out;
}

class ImagesPageTest : public ::testing::Test {
 protected:
  ImagesPage Build(const std::string& query = "", bool tip = true) {
    return BuildImagesPage({.images = &images_,
                            .containers = &containers_,
                            .searchQuery = query,
                            .busy = &busy_,
                            .home = "/home/u",
                            .nowSeconds = 1'700'000'000,
                            .tipPending = tip});
  }
  std::vector<DKImage> images_;
  // A present but empty list; resetting the optional stands for having no list at all.
  std::optional<std::vector<DKContainer>> containers_ = std::vector<DKContainer>{};
  std::set<std::string> busy_;
};

TEST_F(ImagesPageTest, EmptyStatesHaveNoSubtitle) {
  ImagesPage p = Build();
  EXPECT_EQ(p.empty, (EmptyState{"No Images", "doc.zipper", std::nullopt}));
  EXPECT_FALSE(p.subtitle);
  images_ = {Img(kHexA, std::vector<std::string>{"web:1"})};
  p = Build("nothing");
  EXPECT_EQ(p.empty, NoResultsState());
  EXPECT_FALSE(p.subtitle);
}

TEST_F(ImagesPageTest, SearchSectionsTotalAndTip) {
  images_ = {
      Img(kHexA, std::vector<std::string>{"<none>:<none>"}, 10'000'000),
      Img(kHexB, std::vector<std::string>{"nginx:1", "mirror/web:2"}, 100'000'000, 40'000'000),
      Img(kHexC, std::nullopt, 50'000'000)};
  ImagesPage p = Build();
  EXPECT_EQ(Ids(p.tagged), (std::vector<std::string>{"b"}));
  EXPECT_EQ(Ids(p.untagged), (std::vector<std::string>{"a", "c"}));
  // 10 + (100 - 40) + 50 = 120, in MB.
  EXPECT_EQ(p.subtitle, "120.0 MB total");  // sizes less what is shared
  EXPECT_TRUE(p.tagged[0].showsTip);
  EXPECT_FALSE(Build("", /*tip=*/false).tagged[0].showsTip);
  // Ids with their prefix and any tag are searched, ignoring case; only what is shown counts.
  EXPECT_EQ(Build("SHA256").untagged.size() + Build("SHA256").tagged.size(), 3u);
  // Only b matches, through its second tag "mirror/web:2", so the total is 100 - 40 = 60 MB.
  p = Build("WEB");
  EXPECT_EQ(Ids(p.tagged), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(p.untagged.empty());
  EXPECT_EQ(p.subtitle, "60.0 MB total");
  p = Build(kHexC.substr(0, 5));
  EXPECT_EQ(Ids(p.untagged), (std::vector<std::string>{"c"}));
  EXPECT_EQ(p.subtitle, "50.0 MB total");
}

TEST_F(ImagesPageTest, AnUncomputedSharedSizeCountsAsNothingShared) {
  // The engine's image list says -1 where it did not compute the shared size.
  images_ = {Img(kHexA, std::vector<std::string>{"a:1"}, 333, -1),
             Img(kHexB, std::vector<std::string>{"b:1"}, 333, -1),
             Img(kHexC, std::vector<std::string>{"c:1"}, 333, -1)};
  // Subtracting -1 literally would give 3 * 334 = 1002 instead of 3 * 333 = 999. If both formatted
  // alike, the next check could not tell the two apart.
  ASSERT_NE(text::FormatByteCount(999), text::FormatByteCount(1002));
  EXPECT_EQ(Build().subtitle, text::FormatByteCount(999) + " total");
  images_[1].sharedSize = 33;
  // 333 + (333 - 33) + 333 = 966; the other two images still say -1.
  EXPECT_EQ(Build().subtitle, text::FormatByteCount(966) + " total");
}

TEST_F(ImagesPageTest, TipFollowsTheFirstShownTaggedImage) {
  images_ = {Img(kHexA, std::vector<std::string>{"alpha:1"}),
             Img(kHexB, std::vector<std::string>{"beta:1"}),
             Img(kHexC, std::vector<std::string>{"<none>:<none>"})};
  ImagesPage p = Build();
  EXPECT_TRUE(p.tagged[0].showsTip);
  EXPECT_FALSE(p.tagged[1].showsTip);
  // With alpha filtered out, beta is the first tagged row shown and takes over the tip.
  p = Build("beta");
  ASSERT_EQ(p.tagged.size(), 1u);
  EXPECT_TRUE(p.tagged[0].showsTip);
  p = Build(kHexC.substr(0, 8));
  EXPECT_TRUE(p.tagged.empty());
  EXPECT_FALSE(p.untagged[0].showsTip) << "no tagged image: no tip";
}

TEST_F(ImagesPageTest, RowsButtonsMenusAndCopies) {
  images_ = {Img(kHexA, std::vector<std::string>{"<none>:<none>"}),
             Img(kHexB, std::vector<std::string>{"web:1"}), Img(kHexC, std::nullopt)};
  // Only b is held by a running container; a's container has exited.
  containers_ = {Using("sha256:" + kHexB, "running"), Using("sha256:" + kHexA, "exited")};
  ImagesPage p = Build();
  // Refers into p, which therefore must not be rebuilt while web is in use.
  const ImageRow& web = p.tagged[0];
  EXPECT_TRUE(web.inUse);
  EXPECT_FALSE(web.deleteEnabled);
  EXPECT_EQ(web.deleteHelp, "Image in use");
  EXPECT_TRUE(web.openEnabled);
  std::vector<MenuItem<MenuAction>> menu = ContextMenu(web);
  // Index 0 is Open, 1 a divider, 2 Delete, and 4 to 6 are the copies.
  ASSERT_EQ(menu.size(), 7u);
  EXPECT_TRUE(menu[0].enabled);
  EXPECT_TRUE(menu[1].divider());
  EXPECT_FALSE(menu[2].enabled);
  EXPECT_EQ(menu[6], (MenuItem<MenuAction>{"Copy Path", "", MenuAction::kCopyPath, true}));
  EXPECT_EQ(CopyTagText(web), "web:1");
  EXPECT_EQ(CopyIdText(web), kHexB);
  EXPECT_EQ(CopyPathText(web), "/home/u/Tamsider/docker/images/web:1");
  // "<none>:<none>" is untagged, shows its short id, yet has a tag: it opens. A stopped
  // container does not hold it.
  const ImageRow& none = p.untagged[0];
  EXPECT_TRUE(none.hasTags);
  EXPECT_TRUE(none.openEnabled);
  EXPECT_TRUE(DoubleClickOpens(none));
  EXPECT_FALSE(none.inUse);
  EXPECT_TRUE(none.deleteEnabled);
  EXPECT_EQ(none.deleteHelp, "Delete image");
  // Without any tag: no open button, "Open" off, a double click does nothing; the path still
  // names the short id.
  const ImageRow& bare = p.untagged[1];
  EXPECT_FALSE(bare.hasTags);
  EXPECT_FALSE(ContextMenu(bare)[0].enabled);
  EXPECT_FALSE(DoubleClickOpens(bare));
  EXPECT_EQ(CopyPathText(bare), "/home/u/Tamsider/docker/images/" + bare.displayName);
  EXPECT_EQ(CopyTagText(bare), bare.displayName);
  // Busy: both buttons and Open/Delete off, the copies on, the help unchanged.
  busy_ = {"sha256:" + kHexA};
  // Copied, not referenced: the page returned by Build is a temporary that is gone after this
  // statement.
  const ImageRow busy = Build().untagged[0];
  EXPECT_FALSE(busy.openEnabled);
  EXPECT_FALSE(busy.deleteEnabled);
  EXPECT_EQ(busy.deleteHelp, "Delete image");
  menu = ContextMenu(busy);
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_FALSE(menu[2].enabled);
  EXPECT_TRUE(menu[4].enabled && menu[5].enabled && menu[6].enabled);
  // Without a container list nothing is in use.
  containers_.reset();
  EXPECT_FALSE(Build().tagged[0].inUse);
  EXPECT_EQ(DeleteLogLine("sha256:" + kHexA), "remove image sha256:" + kHexA);
}

}  // namespace
}  // namespace app::docker::images
