#include "rada/cmd/rovu/cmd/command.h"

#include <gtest/gtest.h>

namespace rovu::cmd {
namespace {

using Strings = std::vector<std::string>;

// A small tree: root with a leaf taking options and a rule, and a group.
struct Tree {
  bool all = false, quiet = false;
  std::string format;
  Strings got;
  bool ran = false;
  std::unique_ptr<Command> root;

  explicit Tree(ArgRule rule) {
    root = std::make_unique<Command>("tams", "root help");
    auto leaf = std::make_unique<Command>("info [ID/NAME]", "Get info");
    leaf->aliases = {"i"};
    leaf->args = rule;
    leaf->BoolFlag(&all, "all", 'a', false, "all of them");
    leaf->BoolFlag(&quiet, "quiet", 'q', false, "quiet");
    leaf->StringFlag(&format, "format", 'f', "", "output format (json)");
    leaf->run = [this](Command&, const Strings& a) {
      ran = true;
      got = a;
      return base::Ok();
    };
    root->Add(std::move(leaf));
    auto group = std::make_unique<Command>("config", "Configure");
    auto show = std::make_unique<Command>("show", "Show");
    show->args = NoArgs();
    show->run = [this](Command&, const Strings&) {
      ran = true;
      return base::Ok();
    };
    group->Add(std::move(show));
    root->Add(std::move(group));
    root->AddLibraryCommands();
  }

  base::Status Run(const Strings& args, std::string* out, std::string* err) {
    return root->Execute(
        args, [out](const std::string& s) { *out += s; },
        [err](const std::string& s) { *err += s; });
  }
};

TEST(Command, ArgumentRuleMessages) {
  struct Case {
    ArgRule rule;
    Strings args;
    std::string error;  // empty: the body runs
  } cases[] = {
      {ExactArgs(1), {"info"}, "accepts 1 arg(s), received 0"},
      {ExactArgs(1), {"info", "a"}, ""},
      {ExactArgs(2), {"info", "a", "b", "c"}, "accepts 2 arg(s), received 3"},
      {MinimumNArgs(1), {"info"}, "requires at least 1 arg(s), only received 0"},
      {MaximumNArgs(1), {"info", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {RangeArgs(1, 2), {"info", "a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {RangeArgs(1, 2), {"info", "a", "b"}, ""},
      {NoArgs(), {"info", "x"}, "unknown command \"x\" for \"tams info\""},
      {AnyArgs(), {"info", "x", "y", "z"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Tree t(c.rule);
    std::string out, err;
    base::Status st = t.Run(c.args, &out, &err);
    if (c.error.empty()) {
      EXPECT_TRUE(st);
      EXPECT_TRUE(t.ran);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_FALSE(t.ran);
    // "Error:", the message, then the usage of the command.
    EXPECT_EQ(err.rfind("Error: " + c.error + "\nUsage:\n  tams info [ID/NAME] [flags]\n", 0), 0u)
        << err;
  }
}

TEST(Command, OptionParsing) {
  struct Case {
    Strings args;
    std::string error;
    Strings positional;
    bool all, quiet;
    std::string format;
  } cases[] = {
      {{"info", "-a", "x"}, "", {"x"}, true, false, ""},
      {{"info", "x", "--all"}, "", {"x"}, true, false, ""},
      {{"i", "-qa", "x"}, "", {"x"}, true, true, ""},
      {{"info", "-f", "json", "x"}, "", {"x"}, false, false, "json"},
      {{"info", "-fjson", "x"}, "", {"x"}, false, false, "json"},
      {{"info", "--format=json", "x"}, "", {"x"}, false, false, "json"},
      {{"info", "--format", "json", "x"}, "", {"x"}, false, false, "json"},
      {{"info", "--all=false", "x"}, "", {"x"}, false, false, ""},
      {{"info", "--", "-a"}, "", {"-a"}, false, false, ""},
      {{"info", "--bogus", "x"}, "unknown flag: --bogus", {}, false, false, ""},
      {{"info", "-z"}, "unknown shorthand flag: 'z' in -z", {}, false, false, ""},
      {{"info", "--format"}, "flag needs an argument: --format", {}, false, false, ""},
      {{"info", "-f"}, "flag needs an argument: 'f' in -f", {}, false, false, ""},
      {{"info", "--all=yes"},
       "invalid argument \"yes\" for \"--all\" flag: strconv.ParseBool: parsing \"yes\": invalid "
       "syntax",
       {},
       false,
       false,
       ""},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    Tree t(AnyArgs());
    std::string out, err;
    base::Status st = t.Run(c.args, &out, &err);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(err.rfind("Error: " + c.error + "\n", 0), 0u);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(t.got, c.positional);
    EXPECT_EQ(t.all, c.all);
    EXPECT_EQ(t.quiet, c.quiet);
    EXPECT_EQ(t.format, c.format);
  }
}

TEST(Command, UnknownSubcommandOfRoot) {
  Tree t(AnyArgs());
  std::string out, err;
  base::Status st = t.Run({"frobnicate"}, &out, &err);
  ASSERT_FALSE(st);
  EXPECT_EQ(err,
            "Error: unknown command \"frobnicate\" for \"tams\"\n"
            "Run 'tams --help' for usage.\n");
}

TEST(Command, HelpAndGroups) {
  Tree t(AnyArgs());
  std::string out, err;
  ASSERT_TRUE(t.Run({}, &out, &err));
  // Root help: subcommands in alphabetical order, the library's help and completion included.
  size_t completion = out.find("  completion "), config = out.find("  config "),
         help = out.find("  help "), info = out.find("  info ");
  ASSERT_NE(completion, std::string::npos);
  EXPECT_LT(completion, config);
  EXPECT_LT(config, help);
  EXPECT_LT(help, info);
  EXPECT_EQ(out.find("__complete"), std::string::npos);
  out.clear();
  ASSERT_TRUE(t.Run({"config"}, &out, &err));
  EXPECT_NE(out.find("  tams config [command]"), std::string::npos);
  out.clear();
  ASSERT_TRUE(t.Run({"help", "info"}, &out, &err));
  EXPECT_NE(out.find("Aliases:\n  info, i\n"), std::string::npos);
  EXPECT_NE(out.find("  -f, --format string   output format (json)\n"), std::string::npos);
  EXPECT_NE(out.find("  -h, --help            help for info\n"), std::string::npos);
  out.clear();
  ASSERT_TRUE(t.Run({"info", "--help"}, &out, &err));
  EXPECT_FALSE(t.ran);
  EXPECT_EQ(err, "");
}

TEST(Command, FindSkipsLibraryCommandsWhenAsked) {
  Tree t(AnyArgs());
  EXPECT_EQ(t.root->Find({"help"}, false, nullptr), t.root.get());
  EXPECT_EQ(t.root->Find({"completion"}, false, nullptr), t.root.get());
  EXPECT_NE(t.root->Find({"help"}, true, nullptr), t.root.get());
  EXPECT_EQ(t.root->Find({"i"}, false, nullptr)->Name(), "info");
  EXPECT_EQ(t.root->Find({"-a"}, false, nullptr), t.root.get());
  Strings rest;
  EXPECT_EQ(t.root->Find({"config", "show", "x"}, false, &rest)->CommandPath(), "tams config show");
  EXPECT_EQ(rest, Strings{"x"});
}

TEST(Command, Completion) {
  Tree t(AnyArgs());
  std::string out, err;
  ASSERT_TRUE(t.Run({"completion", "zsh"}, &out, &err));
  EXPECT_EQ(out.rfind("#compdef tams\n", 0), 0u);
  out.clear();
  ASSERT_TRUE(t.Run({"__complete", "c"}, &out, &err));
  EXPECT_EQ(out, "completion\nconfig\n:4\n");
  out.clear();
  ASSERT_TRUE(t.Run({"__complete", "info", "--f"}, &out, &err));
  EXPECT_EQ(out, "--format\n:4\n");
  ASSERT_FALSE(t.Run({"completion", "tcsh"}, &out, &err));
}

TEST(Quote, GoStyle) {
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(Quote(std::string("\x01", 1)), "\"\\x01\"");
}

}  // namespace
}  // namespace rovu::cmd
