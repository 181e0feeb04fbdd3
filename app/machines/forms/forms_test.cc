/*
 * Drives both forms through their public calls and checks the error line, whether a commit is
 * allowed and the request that comes out. kList is the shared machine list; some tests pass small
 * lists of their own, or none, to control what counts as taken. The expected versions, labels and
 * availability come from the catalogue, so a change there has to be matched here.
 */
#include "app/machines/forms/forms.h"

#include <gtest/gtest.h>

namespace app::machineforms {
namespace {

// Other fields keep their defaults, since the forms' checks read just id and name.
ContainerRecord Rec(std::string id, std::string name, bool builtin = false) {
  ContainerRecord r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.builtin = builtin;
  return r;
}

// m1 is the machine that the rename half of the name table works on; the other two are there to
// collide with.
const std::optional<std::vector<ContainerRecord>> kList = std::vector{
    Rec("01GQQVF6C60000000000DOCKER", "docker", true), Rec("m1", "ubuntu"), Rec("m2", "my.box")};

TEST(NameRule, OneTableForBothSheets) {
  struct Case {
    std::string name;
    bool createOk;  // invalid or not, and free
    std::string_view createError;
    std::string_view renameError;  // renaming m1 ("ubuntu")
  };
  // The refused names fail at different checks: "a" is too short, "-ab" has a bad first character,
  // "a_b" a bad later one, and "vm" is reserved.
  const std::vector<Case> cases = {
      {"", false, "", ""},  // empty: no line, but no commit either
      {"a", false, kInvalidName, kInvalidName},
      {"ab", true, "", ""},
      {"-ab", false, kInvalidName, kInvalidName},
      {".ab", false, kInvalidName, kInvalidName},
      {"a_b", false, kInvalidName, kInvalidName},
      {"a b", false, kInvalidName, kInvalidName},
      {"ab!", false, kInvalidName, kInvalidName},
      {"caf\xc3\xa9", false, kInvalidName, kInvalidName},
      {"9lives", true, "", ""},
      {"a-b.c", true, "", ""},
      {"default", false, kInvalidName, kInvalidName},
      {"vm", false, kInvalidName, kInvalidName},
      {"host", false, kInvalidName, kInvalidName},
      {"services", false, kInvalidName, kInvalidName},
      {"gateway", false, kInvalidName, kInvalidName},
      {"Default", true, "", ""},
      {"Gateway", true, "", ""},
      {"ubuntu", false, kAlreadyExists, ""},              // renaming to its own name is fine
      {"Ubuntu", true, "", ""},                           // case-sensitive
      {"docker", false, kAlreadyExists, kAlreadyExists},  // built-in machines count
      {"my.box", false, kAlreadyExists, kAlreadyExists},
  };
  // Each row gets fresh forms, so an earlier name cannot affect the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewMachineForm f;
    f.shown(kList);
    f.setName(c.name);
    EXPECT_EQ(f.check().errorText(), c.createError);
    EXPECT_EQ(f.canCreate(), c.createOk);
    RenameForm r(Rec("m1", "ubuntu"));
    r.shown(kList);
    r.setName(c.name);
    EXPECT_EQ(r.check().errorText(), c.renameError);
    // The empty name has no error text and still must not be accepted, hence the separate
    // condition.
    EXPECT_EQ(r.canRename(), !c.name.empty() && c.renameError.empty());
  }
  // Taken and invalid at once reads "Invalid name".
  std::optional<std::vector<ContainerRecord>> withReserved = std::vector{Rec("x", "vm")};
  // The empty ignoreId exempts no record, so the machine named "vm" sets the duplicate flag while
  // the reserved name sets the invalid one.
  NameCheck both = CheckName("vm", withReserved, {}, false);
  EXPECT_TRUE(both.isNameDuplicate);
  EXPECT_EQ(both.errorText(), kInvalidName);
}

TEST(RenameForm, AMachineNamedWithADotCanBeRenamed) {
  RenameForm r(Rec("m2", "my.box"));
  // The list holds this very machine; its unedited name passes because the record with id m2 is
  // ignored.
  r.shown(kList);
  EXPECT_EQ(r.title(), "Rename \u201cmy.box\u201d");
  EXPECT_EQ(r.check().errorText(), "");
  EXPECT_TRUE(r.canRename());
  r.setName("my.box2");
  auto p = r.commit();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->record.id, "m2");
  EXPECT_EQ(p->newName, "my.box2");
  EXPECT_FALSE(r.isPresented());
  EXPECT_FALSE(r.commit().has_value());  // Return and the button: one request
}

// The default is one the guest makes: Debian's newest release.
TEST(NewMachineForm, StartsWithDebianTrixie) {
  NewMachineForm f;
  // Without a list nothing can be a duplicate, so the untouched form may create.
  f.shown(std::nullopt);
  EXPECT_EQ(f.name(), "debian");
  EXPECT_EQ(catalogue::DisplayName(f.distro()), "Debian");
  EXPECT_TRUE(catalogue::Available(f.distro()));
  EXPECT_EQ(f.version(), "trixie");
  auto items = f.versionItems();
  // A fatal assertion, because front() and back() below need entries to read.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items.front().label, "12 (Bookworm)");
  EXPECT_EQ(items.back().label, "13 (Trixie)");
  EXPECT_TRUE(items.back().separatorAbove);
  EXPECT_TRUE(f.canCreate());
  EXPECT_EQ(f.commit(), (CreateParams{"debian", "debian", "trixie", "amd64"}));
  // With "debian" taken, the line shows at once, without animation.
  NewMachineForm g;
  g.shown(std::vector{Rec("m1", "debian")});
  EXPECT_EQ(g.check().errorText(), kAlreadyExists);
  EXPECT_FALSE(g.check().animate);
  EXPECT_FALSE(g.canCreate());
}

// A distribution the guest does not make can be shown but not created.
TEST(NewMachineForm, UnavailableDistributionCreatesNothing) {
  NewMachineForm f;
  f.shown(std::vector<ContainerRecord>{});
  f.setDistro(Distro::ubuntu);
  EXPECT_EQ(f.name(), "ubuntu");
  EXPECT_FALSE(f.canCreate());
  EXPECT_FALSE(f.commit().has_value());
  // A refused commit leaves the form open, so another distribution can still be picked and
  // created.
  EXPECT_TRUE(f.isPresented());
  f.setDistro(Distro::debian);
  // The version is set after the distribution, because a change of distribution puts the default
  // version back.
  f.setVersion("bookworm");
  EXPECT_TRUE(f.canCreate());
  EXPECT_EQ(f.commit(), (CreateParams{"debian", "debian", "bookworm", "amd64"}));
}

TEST(NewMachineForm, DistributionRule) {
  struct Case {
    Distro distro;
    std::string name;
    std::string version;
    std::vector<std::string_view> labels;
    bool pickerEnabled;
  };
  // Debian is the form's starting value, so its row takes the early return of setDistro; the other
  // rows replace name and version.
  const std::vector<Case> cases = {
      {Distro::debian, "debian", "trixie", {"12 (Bookworm)", "13 (Trixie)"}, true},
      {Distro::arch, "arch", "current", {"Latest"}, false},
      {Distro::gentoo, "gentoo", "current", {"Latest"}, false},
      {Distro::kali, "kali", "current", {"Latest"}, false},
      {Distro::void_, "void", "current", {"Latest"}, false},
      {Distro::alpine, "alpine", "3.18", {"edge", "3.15", "3.16", "3.17", "3.18"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewMachineForm f;
    f.shown(kList);
    f.setDistro(c.distro);
    EXPECT_EQ(f.name(), c.name);
    // A name filled in by setDistro is not an edit, so the next distribution may replace it again.
    EXPECT_FALSE(f.nameChanged());
    EXPECT_EQ(f.version(), c.version);
    std::vector<std::string_view> labels;
    for (auto& i : f.versionItems()) labels.push_back(i.label);
    EXPECT_EQ(labels, c.labels);
    // Holds for both ends of the rule: one label expects no separator, two or more expect it above
    // the last.
    EXPECT_EQ(f.versionItems().back().separatorAbove, c.labels.size() >= 2);
    EXPECT_EQ(f.versionPickerEnabled(), c.pickerEnabled);
  }
  // A typed name stays; only the version follows.
  NewMachineForm f;
  f.shown(kList);
  f.setName("work");
  // The version has to be replaced even where the typed name is kept, or it would still hold
  // Debian's key.
  f.setDistro(Distro::fedora);
  EXPECT_EQ(f.name(), "work");
  EXPECT_EQ(f.version(), "38");
  // Typing the same text as before is no edit.
  NewMachineForm g;
  g.setName("debian");
  EXPECT_FALSE(g.nameChanged());
}

TEST(NewMachineForm, ListChangesRecheckWithAnimation) {
  NewMachineForm f;
  f.shown(std::vector{Rec("m1", "other")});
  f.setName("fresh");
  EXPECT_TRUE(f.canCreate());
  // The name is typed once; from here its verdict changes with the list alone, from free to taken
  // and back.
  f.containersChanged(std::vector{Rec("m1", "other"), Rec("m9", "fresh")});
  EXPECT_EQ(f.check().errorText(), kAlreadyExists);
  EXPECT_TRUE(f.check().animate);
  EXPECT_FALSE(f.canCreate());
  f.containersChanged(std::vector{Rec("m1", "other")});
  EXPECT_EQ(f.check().errorText(), "");
  EXPECT_TRUE(f.canCreate());
  RenameForm r(Rec("m1", "other"));
  r.shown(std::vector{Rec("m1", "other")});
  r.setName("taken");
  EXPECT_TRUE(r.canRename());
  // The form's own id is m1, so the clash comes from m2.
  r.containersChanged(std::vector{Rec("m1", "other"), Rec("m2", "taken")});
  EXPECT_EQ(r.check().errorText(), kAlreadyExists);
}

TEST(NewMachineForm, CreateSendsOneRequestAndCloses) {
  NewMachineForm f;
  f.shown(std::vector<ContainerRecord>{});
  f.setDistro(Distro::debian);
  auto p = f.commit();
  ASSERT_TRUE(p.has_value());
  // The request carries the catalogue's image name, whatever the machine itself is called.
  EXPECT_EQ(*p, (CreateParams{"debian", std::string(catalogue::ImageName(Distro::debian)), "trixie",
                              "amd64"}));
  EXPECT_FALSE(f.isPresented());
  EXPECT_FALSE(f.commit().has_value());  // the second of Return and the default button
  // Nothing while the name is empty or invalid; Cancel sends nothing.
  NewMachineForm g;
  g.setName("");
  EXPECT_FALSE(g.commit().has_value());
  g.setName("x");
  EXPECT_FALSE(g.commit().has_value());
  // Refused commits do not use up the one commit of a presentation.
  EXPECT_TRUE(g.isPresented());
  g.cancel();
  EXPECT_FALSE(g.isPresented());
  // A valid name does not reopen a cancelled form: presented_ stays false, so commit still returns
  // nothing.
  g.setName("valid");
  EXPECT_FALSE(g.commit().has_value());
}

}  // namespace
}  // namespace app::machineforms
