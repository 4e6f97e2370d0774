// The help text, the man page and the bash completion: each names every
// option and variable, the page renders cleanly, the completion completes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_process.h"

namespace {

// Returns the whole text of a file named relative to the source tree, so the tests do not depend
// on the directory they start in. A file that cannot be opened gives an empty string and no error;
// it shows up as failed searches in the tests that look for names in the text.
std::string Read(const std::string& rel) {
  std::ifstream in(std::string(KARUVIS_SOURCE_DIR) + "/" + rel);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The man page's source with roff's "\-" read as "-".
std::string ManText() {
  std::string t = Read("doc/karuvis.1");
  // Erasing one character drops the backslash and keeps the hyphen, so "\-\-page" ends as "--page"
  // and the names can be searched as a user types them. Each pass shortens the text, so the loop
  // ends.
  for (size_t at; (at = t.find("\\-")) != std::string::npos;) t.erase(at, 1);
  return t;
}

TEST(Docs, HelpManPageAndCompletionNameEveryOption) {
  const std::string help = RunKaruvis({"--help"}).out;
  const std::string man = ManText();
  const std::string completion = Read("doc/karuvis.bash-completion");
  struct Name {
    const char* name;
    // False only skips the check; nothing asserts that the completion leaves the name out.
    bool completed;   // offered by the completion
  };
  const std::vector<Name> names = {
      {"-i", true}, {"-m", true}, {"-g", true}, {"-nc", true}, {"-E", true}, {"-V", true},
      {"--page", true}, {"--decode=all", true}, {"--help", true}, {"--version", true},
      {"KARUVIS_VIDEO", true}, {"KARUVIS_KEYS", false}, {"KARUVIS_TIFF_ORDER", false},
      {"KARUVIS_SCALE", false}, {"KARUVIS_CHARSET", false}, {"TIFF_TEMP", false}, {"TMP", false},
      // The backends.
      {"window", true}, {"sixel", true}, {"png:", true}, {"tiff:", true}, {"none", true},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    EXPECT_NE(help.find(n.name), std::string::npos);
    EXPECT_NE(man.find(n.name), std::string::npos);
    if (n.completed) {
      EXPECT_NE(completion.find(n.name), std::string::npos);
    }
  }
  // The line break, indent and trailing blank tie each number to the start of its own line;
  // without the blank, "2" would also be found in the line for 255.
  for (const char* status : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  255 "})
    EXPECT_NE(help.find(status), std::string::npos) << status;
  for (const char* section : {".SH SYNOPSIS", ".SH OPTIONS", ".SH ENVIRONMENT", ".SH EXIT STATUS",
                              ".SH FILES", ".SH EXAMPLES"})
    EXPECT_NE(man.find(section), std::string::npos) << section;
}

TEST(Docs, ManPageRendersWithoutWarnings) {
  if (access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "man is not installed";
  ProcessOptions o;
  // A fixed width and locale keep the rendering independent of the terminal and the user's
  // settings.
  o.env = {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}};
  ProcessResult r = RunProcess(
      {"/usr/bin/man", "--warnings", "-l", "-Tutf8", std::string(KARUVIS_SOURCE_DIR) + "/doc/karuvis.1"}, o);
  EXPECT_EQ(r.status, 0);
  // Warnings arrive on standard error and need not change the exit status, so the stream has to be
  // empty.
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("KARUVIS(1)"), std::string::npos);
}

TEST(Docs, CompletionOffersOptionsPagesAndBackends) {
  struct Case {
    // The last word is the one being completed. "--page = 2" has the "=" split off, so the reply
    // is the bare "2"; unsplit "--page=1" must come back with its prefix.
    const char* words;   // a bash array, as COMP_WORDBREAKS splits the line
    const char* replies;
  };
  const std::vector<Case> cases = {
      {"(karuvis -m)", "-m -m0 -m1 -m2"},
      {"(karuvis --p)", "--page="},
      {"(karuvis --ver)", "--version"},
      {"(karuvis --page = 2)", "2"},
      {"(karuvis --page =)", "1 2 3 4 5 6 7 8 9"},
      {"(karuvis --page 1)", "1"},
      {"(karuvis --page=1)", "--page=1"},
      {"(env KARUVIS_VIDEO = p)", "png:"},
      {"(env KARUVIS_VIDEO = )", "window sixel png: tiff: none"},
      {"(env KARUVIS_VIDEO=t)", "KARUVIS_VIDEO=tiff:"},
      {"(karuvis samples/s)", "samples/sunset.tif samples/screens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // COMP_CWORD is the last index: (karuvis --page = 2) has four words, so it is 3. Replies are
    // joined with blanks, so their order counts too.
    const std::string script = "source doc/karuvis.bash-completion; COMP_WORDS=" + std::string(c.words) +
                               "; COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                               "if [[ ${COMP_WORDS[0]} == env ]]; then _karuvis_video; else _karuvis; fi; "
                               "echo \"${COMPREPLY[*]}\"";
    ProcessOptions o;
    // Both the relative path in the script and the "samples/s" case need this directory.
    o.cwd = KARUVIS_SOURCE_DIR;
    ProcessResult r = RunProcess({"/bin/bash", "--norc", "-c", script}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.replies) + "\n");
  }
}

}  // namespace
