// The file tool "ft": listings, text and uuencoded transfers (checked
// against reference encodings and the system's uuencode/uudecode), copies
// and removals.
#include "sysutil/USERCMD/ftcmd.h"
#include "sysutil/USERCMD/sed.h"
#include "sysutil/USERCMD/uucode.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/memstream.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/lines.h"
#include "tests/support/shell_line.h"

namespace {

using zeltest::MemOut;
using zeltest::MemIn;

using zeltest::ReadFile;
using zeltest::WriteFile;

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Bytes of every value, made by a small generator.
std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // Each step is seed * 1103515245 + 12345 modulo 2^32; the byte taken is bits 23 to 30. The
    // same seed always gives the same bytes, so a failing size repeats.
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 23);
  }
  return s;
}

// Argument order differs from RunLine's: output first, then input, which defaults to stdin.
int Ft(const std::string& line, FILE* out, FILE* in = stdin) { return zeltest::RunLine(line, in, out); }

class FtTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    // The ft command is registered before the fixture moves into its scratch directory.
    FtpCmdInit();
    ScratchDirTest::SetUp();
  }
};

// ---------------------------------------------------------------- uuencode

// The data the reference encodings were made from, and its encodings by
// Python's binascii.b2a_uu, 45 bytes a line.
std::string ReferenceData() {
  std::string s;
  // 100 bytes: 11, 48, 85, and so on, wrapping at 256.
  for (int i = 0; i < 100; ++i) s += static_cast<char>((i * 37 + 11) & 0xFF);
  return s;
}
// Two full lines of 45 bytes and one of 10 make the 100 reference bytes.
const char* const kGraveLines[] = {
    "M\"S!5>I_$Z0XS6'VBQ^P1-EN`I<KO%#E>@ZC-\\A<\\88:KT/4:/V2)KM/X'4)G",
    "MC+'6^R!%:H^TV\?XC2&V2M]P!)DMPE;K\?!\"E.<YB]X@<L47:;P.4*+U1YGL/H",
    "*#3)7\?*'&ZQ`U6@``",
};
// These differ from kGraveLines only in the character used for zero.
const char* const kBlankLines[] = {   // zero written as a blank
    "M\"S!5>I_$Z0XS6'VBQ^P1-EN I<KO%#E>@ZC-\\A<\\88:KT/4:/V2)KM/X'4)G",
    "MC+'6^R!%:H^TV\?XC2&V2M]P!)DMPE;K\?!\"E.<YB]X@<L47:;P.4*+U1YGL/H",
    "*#3)7\?*'&ZQ U6@  ",
};

// The form the nodes speak: "end" right after the last data line.
std::string Encoded(const char* const* lines, const char* name, const char* eol) {
  std::string s = std::string("begin 666 ") + name + "\n";
  // Always exactly three data lines; only their line end varies, and "end" always ends with a
  // plain LF.
  for (int i = 0; i < 3; ++i) s += std::string(lines[i]) + eol;
  return s + "end\n";
}

using UuTest = FtTest;

TEST_F(UuTest, EncodesAsTheReferenceEncoder) {
  ASSERT_EQ(mkdir("sub", 0777), 0);
  WriteFile("sub/data.bin", ReferenceData());
  WriteFile("empty", "");
  struct Case {
    const char* path;
    const char* name;
    std::string text;
  } const cases[] = {
      // The receiver gets the file's name, not the directories it lies in.
      {"sub/data.bin", nullptr, "\n" + Encoded(kGraveLines, "data.bin", "\r\n")},
      {"sub/data.bin", "given.bin", "\n" + Encoded(kGraveLines, "given.bin", "\r\n")},
      // An empty file: the begin line and "end" only.
      {"empty", nullptr, "\nbegin 666 empty\nend\n"},
  };
  for (const Case& c : cases) {
    MemOut out;
    // Output and errors both go to the same stream here, so any error text would break the
    // comparison.
    EXPECT_EQ(uuencode(c.path, out.get(), out.get(), c.name), 0) << c.path;
    EXPECT_EQ(out.Text(), c.text) << c.path;
  }
  MemOut out, err;
  // A missing file gives -1, with the message on the error stream only.
  EXPECT_EQ(uuencode("nothere", out.get(), err.get(), nullptr), -1);
  EXPECT_EQ(err.Text(), "Unable to open nothere\n");
  EXPECT_EQ(out.Text(), "");
}

TEST_F(UuTest, DecodesReferenceEncodings) {
  ASSERT_EQ(mkdir("recv", 0777), 0);
  std::string const encodings[] = {
      Encoded(kGraveLines, "a.bin", "\n"),
      Encoded(kBlankLines, "a.bin", "\n"),
      Encoded(kGraveLines, "a.bin", "\r\n"),
      // CR LF through a terminal that turns CR into a line end.
      Encoded(kGraveLines, "a.bin", "\n\n"),
      "header text\nbegin 644 b.bin\nbegin 666a.bin\n" + Encoded(kGraveLines, "a.bin", "\n") + "trailer\n",
  };
  for (const std::string& e : encodings) {
    MemIn in(e);
    MemOut out;
    // Removed first, so each encoding is checked against a freshly written file.
    remove("recv/a.bin");
    EXPECT_EQ(uudecode(in.get(), "recv", out.get()), 0) << e;
    // A successful decode prints only a line end.
    EXPECT_EQ(out.Text(), "\n");
    EXPECT_EQ(ReadFile("recv/a.bin"), ReferenceData()) << e;
  }
}

bool HaveTool(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  // The shell's exit status is 0 only when the tool was found.
  return system(cmd.c_str()) == 0;
}

// The system tools write the file's own mode and a zero-length line before
// "end", and their decoder needs that line: the texts are converted between
// the two forms, so the data lines are checked against an encoder and a
// decoder of their own.
std::string ToToolForm(const std::string& ours) {
  size_t end = ours.rfind("end\n");
  // Example: "...\nend\n" becomes "...\n`\nend\n"; a text without "end" is kept as it is.
  return end == std::string::npos ? ours : ours.substr(0, end) + "`\nend\n";
}
std::string ToNodeForm(const std::string& theirs, const std::string& name) {
  std::istringstream lines(theirs);
  std::string out, line;
  while (std::getline(lines, line)) {
    // The begin line is rewritten to mode 666 with the given name, and the zero-length line "`" is
    // dropped.
    if (line.rfind("begin ", 0) == 0) line = "begin 666 " + name;
    if (line == "`") continue;
    out += line + "\n";
  }
  return out;
}

TEST_F(UuTest, RoundTripsWithTheSystemTools) {
  if (!HaveTool("uuencode") || !HaveTool("uudecode")) GTEST_SKIP() << "uuencode/uudecode (sharutils) missing";
  ASSERT_EQ(mkdir("recv", 0777), 0);
  // Sizes around the 45-byte line: 0 to 3 for partial groups; 44, 45 and 46 at one line's edge; 90
  // for two full lines; and 1500 for the progress output.
  for (size_t size : {0u, 1u, 2u, 3u, 44u, 45u, 46u, 90u, 1500u}) {
    SCOPED_TRACE(size);
    // Seeding with the size gives each size different bytes.
    std::string data = Bytes(size, static_cast<uint32_t>(size));
    WriteFile("src.bin", data);

    // Ours to theirs.
    MemOut ours;
    EXPECT_EQ(uuencode("src.bin", ours.get(), stderr, nullptr), 0);
    EXPECT_EQ(ours.Text().find("\n`"), std::string::npos) << "no zero-length line";
    WriteFile("ours.txt", ToToolForm(ours.Text()));
    remove("theirs.bin");
    EXPECT_EQ(system("uudecode -o theirs.bin ours.txt"), 0);
    EXPECT_EQ(ReadFile("theirs.bin"), data);

    // Theirs to ours.
    ASSERT_EQ(system("uuencode src.bin got.bin > theirs.txt"), 0);
    MemIn in(ToNodeForm(ReadFile("theirs.txt"), "got.bin"));
    MemOut out;
    EXPECT_EQ(uudecode(in.get(), "recv", out.get()), 0) << out.Text();
    EXPECT_EQ(ReadFile("recv/got.bin"), data);
    // Progress every 1024 bytes, each line counted as 61.
    if (size == 1500) {
      EXPECT_EQ(out.Text(), "1 Kb\n\033[A2 Kb\n\033[A\n");
    }
  }
}

TEST_F(UuTest, WritesOnlyInsideTheTargetDirectory) {
  ASSERT_EQ(mkdir("recv", 0777), 0);
  ASSERT_EQ(mkdir("recv/inner", 0777), 0);
  struct Case {
    const char* encodedName;
    const char* written;   // null: refused
  } const cases[] = {
      {"../evil.txt", "recv/evil.txt"}, {"/tmp/abs.txt", "recv/abs.txt"},
      {"sub\\win.txt", "recv/win.txt"}, {"a/b/../c.txt", "recv/c.txt"},
      {"..", nullptr},                  {".", nullptr},
      {"inner/", nullptr},              {"x/..", nullptr},
      // The name is cut to 16 characters before its file-name part is taken.
      {"abcdefghijklmnopqrst.txt", "recv/abcdefghijklmnop"},
      {"dir/abcdefghijklmnopq", "recv/abcdefghijkl"},
      {"/abcdefghijklmn/p.txt", nullptr},
  };
  for (const Case& c : cases) {
    // A one-line body that decodes to "abc", as the check on the written file shows.
    MemIn in(std::string("begin 666 ") + c.encodedName + "\n#86)C\nend\n");
    MemOut out;
    if (c.written) {
      EXPECT_EQ(uudecode(in.get(), "recv", out.get()), 0) << c.encodedName;
      EXPECT_EQ(ReadFile(c.written), "abc") << c.encodedName;
    } else {
      EXPECT_EQ(uudecode(in.get(), "recv", out.get()), -1) << c.encodedName;
      // The refusal quotes the name already cut to 16 characters.
      EXPECT_EQ(out.Text(), "Invalid file name '" + std::string(c.encodedName).substr(0, 16) + "'\n");
    }
  }
  EXPECT_FALSE(Exists("evil.txt"));
  EXPECT_FALSE(Exists(dir + "/../evil.txt"));
  // A file already at /tmp/abs.txt with other content does not fail the test.
  EXPECT_FALSE(Exists("/tmp/abs.txt") && ReadFile("/tmp/abs.txt") == "abc");
  // Refusing "inner/" leaves the existing directory in place.
  EXPECT_TRUE(std::filesystem::is_directory("recv/inner"));
}

TEST_F(UuTest, DecodeFailures) {
  struct Case {
    const char* name;
    std::string input;
    const char* text;
    const char* kept;   // the partly received file that stays
  } const cases[] = {
      {"nothing", "", "Not a valid file encoded file format\n", nullptr},
      {"no begin", "hello\nbegin\nbegin 6x4 a.bin\n", "Not a valid file encoded file format\n", nullptr},
      {"other begins", "begin 644 a.bin\n#86)C\nend\nbegin 666a.bin\n", "Not a valid file encoded file format\n",
       nullptr},
      {"cut short", "begin 666 a.bin\n#86)C\n", "\nTerminated by : Unexpected end of file\n", "abc"},
      {"bad character", "begin 666 a.bin\n#86)C\n#8~)C\n#86)C\nend\n", "\nTerminated by : illegal encoding\n", "abc"},
      {"short line", "begin 666 a.bin\n&86)C\nend\n", "\nTerminated by : illegal encoding\n", ""},
      // "end" follows the last data line; a count of 0 is no line end mark.
      {"zero-length line", "begin 666 a.bin\n#86)C\n`\nend\n", "\nTerminated by : illegal encoding\n", "abc"},
      {"blank count", "begin 666 a.bin\n#86)C\n \r\n#86)C\nend\n", "\nTerminated by : illegal encoding\n", "abc"},
  };
  for (const Case& c : cases) {
    remove("a.bin");
    MemIn in(c.input);
    MemOut out;
    // An empty target directory means the current one, where a.bin is checked.
    EXPECT_EQ(uudecode(in.get(), "", out.get()), -1) << c.name;
    EXPECT_EQ(out.Text(), c.text) << c.name;
    if (c.kept) {
      EXPECT_EQ(ReadFile("a.bin"), c.kept) << c.name;
    } else {
      EXPECT_FALSE(Exists("a.bin")) << c.name;
    }
  }

  // A file that cannot be made: its encoded lines are still read up to
  // "end" (none of them is left for the shell), then the reason.
  ASSERT_EQ(mkdir("taken.bin", 0755), 0);
  // The link points to a name that does not exist, so following it would create "elsewhere".
  ASSERT_EQ(symlink("elsewhere", "link.bin"), 0);
  struct Refused {
    const char* name;
    const char* text;
  } const refused[] = {
      {"taken.bin", "Unable to open taken.bin: Is a directory\n"},
      {"link.bin", "Unable to open link.bin: a symbolic link is not followed\n"},
  };
  for (const Refused& r : refused) {
    // The shell command between the data lines must be swallowed with them, so the stream is left
    // at "after".
    MemIn in(std::string("begin 666 ") + r.name + "\n#86)C\ncfg dump stolen.cfg\n#86)C\nend\nafter\n");
    MemOut out;
    EXPECT_EQ(uudecode(in.get(), "", out.get()), -1) << r.name;
    EXPECT_EQ(out.Text(), r.text);
    char rest[16] = {};
    EXPECT_STREQ(fgets(rest, sizeof rest, in.get()), "after\n") << r.name;
  }
  EXPECT_FALSE(Exists("elsewhere"));

  std::string longDir(64, 'd');
  MemIn in("begin 666 a.bin\nend\n");
  MemOut out;
  // A 64-character target directory is refused before any input is used.
  EXPECT_EQ(uudecode(in.get(), longDir.c_str(), out.get()), -1);
  EXPECT_EQ(out.Text(), "Destination path " + longDir + " too long\n");

  // A begin line longer than a line is read: its name is cut and the rest
  // of the line is no data.
  std::string longName(60, 'n');
  MemIn cut("begin 666 " + longName + "\n#86)C\nend\n");
  MemOut cutOut;
  EXPECT_EQ(uudecode(cut.get(), "", cutOut.get()), 0) << cutOut.Text();
  // The file is written under the first 16 characters of the name.
  EXPECT_EQ(ReadFile(longName.substr(0, 16)), "abc");
}

TEST_F(UuTest, GetbinAndPutbin) {
  std::string data = Bytes(300, 7);
  WriteFile("data.bin", data);
  MemOut sent;
  // The encoded output of getbin is fed back to putbin in another directory, where it must
  // recreate the same name and bytes.
  EXPECT_EQ(Ft("ft getbin data.bin", sent.get()), CMD_OK);
  ASSERT_EQ(mkdir("recv", 0777), 0);
  ASSERT_EQ(chdir("recv"), 0);
  MemIn in(sent.Text());
  MemOut out;
  EXPECT_EQ(Ft("ft putbin", out.get(), in.get()), CMD_OK);
  EXPECT_EQ(out.Text().rfind("give it to me ..\n", 0), 0u);
  EXPECT_EQ(ReadFile("data.bin"), data);

  MemIn bad("nothing encoded\n");
  MemOut badOut;
  // Input without a begin line and a zero-length data line both end with 7.
  EXPECT_EQ(Ft("ft putbin", badOut.get(), bad.get()), 7);
  MemIn zero("begin 666 z.bin\r\n#86)C\r\n`\r\nend\r\n");
  MemOut zeroOut;
  EXPECT_EQ(Ft("ft putbin", zeroOut.get(), zero.get()), 7);
  EXPECT_TRUE(zeroOut.Text().find("Terminated by : illegal encoding\n") != std::string::npos) << zeroOut.Text();
  MemOut missing;
  EXPECT_EQ(Ft("ft getbin nothere", missing.get()), 7);
  EXPECT_EQ(missing.Text(), "Unable to open nothere\n");
}

// ---------------------------------------------------------------- text transfer

TEST_F(FtTest, PutStoresEscapedCharactersAndEndsAtSub) {
  // ESC Z is stored as SUB, ESC [ as ESC, and a bare SUB ends the file; the text after it is not
  // read.
  MemIn in(std::string("ab\x1bZc\x1b[d\x1a") + "rest");
  MemOut out;
  EXPECT_EQ(Ft("ft put t.txt", out.get(), in.get()), CMD_OK);
  EXPECT_EQ(ReadFile("t.txt"), "ab\x1a" "c\x1b" "d");
  EXPECT_EQ(fgetc(in.get()), 'r');   // the rest of the input is the shell's again
  EXPECT_EQ(out.Text(), "");

  MemIn open("no end mark\n");
  // Without SUB, everything up to the end of input is stored.
  EXPECT_EQ(Ft("ft put u.txt", out.get(), open.get()), CMD_OK);
  EXPECT_EQ(ReadFile("u.txt"), "no end mark\n");
}

TEST_F(FtTest, PutFailures) {
  MemOut out;
  // A missing name gives 2.
  EXPECT_EQ(Ft("ft put", out.get()), 2);
  EXPECT_EQ(out.Text(), "no filename given\n");

  // A file that cannot be made: its text is still read to its end, so that
  // none of it runs as commands, and the reason follows.
  MemIn text("cfg dump stolen.cfg\nquit\n\x1a" "after");
  MemOut create;
  EXPECT_EQ(Ft("ft put nodir/x.txt", create.get(), text.get()), 4);
  EXPECT_EQ(create.Text(), "error creating 'nodir/x.txt': No such file or directory\n");
  // The input was read through SUB, so the next byte is the 'a' of "after".
  EXPECT_EQ(fgetc(text.get()), 'a');
  ASSERT_EQ(symlink("elsewhere", "link.txt"), 0);
  MemIn linked("line\n\x1a");
  MemOut link;
  EXPECT_EQ(Ft("ft put link.txt", link.get(), linked.get()), 4);
  EXPECT_EQ(link.Text(), "error creating 'link.txt': a symbolic link is not followed\n");
  // A link at the name is refused, and the input is still read to its end.
  EXPECT_EQ(fgetc(linked.get()), EOF);

  // An input that cannot be read: the file is removed again.
  FILE* in = fopen("writeonly", "w");
  ASSERT_NE(in, nullptr);
  MemOut read;
  EXPECT_EQ(Ft("ft put r.txt", read.get(), in), 8);
  fclose(in);
  EXPECT_EQ(read.Text(), "stream read error\n");
  EXPECT_FALSE(Exists("r.txt"));
}

// A text comes whole and as it is, over several pieces of the reader; a
// file's control bytes, DEL and bytes above 7E are shown escaped, its line
// ends and TABs kept.
TEST_F(FtTest, GetPrintsTheFile) {
  std::string text;
  // About 600 characters of lines with a TAB and CR LF, more than one read of the command's
  // reader.
  for (int i = 0; text.size() < 600; ++i) text += "line " + std::to_string(i) + "\t=\r\n";
  struct Case {
    std::string file;
    std::string shown;
  } const cases[] = {
      {text, text},
      {std::string("a\x1b]0;X\x07\x1b[2J\0\xc2\x9b\x7f\x08\n", 17), "a\\x1B]0;X\\x07\\x1B[2J\\x00\\xC2\\x9B\\x7F\\x08\n"},
  };
  for (Case const& c : cases) {
    WriteFile("g.bin", c.file);
    MemOut out;
    EXPECT_EQ(Ft("ft get g.bin", out.get()), CMD_OK);
    EXPECT_EQ(out.Text(), c.shown);
  }
  MemOut missing;
  // A missing file gives 3.
  EXPECT_EQ(Ft("ft get nothere", missing.get()), 3);
  EXPECT_EQ(missing.Text(), "file 'nothere' not found\n");
}

// ---------------------------------------------------------------- delete

TEST_F(FtTest, DeletePatternStaysInItsDirectory) {
  ASSERT_EQ(mkdir("sub", 0777), 0);
  for (const char* f : {"sub/a.txt", "sub/B.txt", "sub/c.log", "sub/.h.txt", "a.txt", "B.txt"}) WriteFile(f, "x");
  MemOut out;
  EXPECT_EQ(Ft("ft del sub/*.txt", out.get()), CMD_OK);
  // Hidden names and other extensions in sub are left, and so are files of the same names in the
  // current directory.
  EXPECT_EQ(out.Text(), "sub/a.txt deleted\nsub/B.txt deleted\ndeleted 2 file(s)\n");
  EXPECT_TRUE(Exists("a.txt"));
  EXPECT_TRUE(Exists("B.txt"));
  EXPECT_TRUE(Exists("sub/c.log"));
  EXPECT_TRUE(Exists("sub/.h.txt"));

  MemOut slash;
  // A backslash separator and an upper-case extension still match c.log, and the path is printed
  // with '/'.
  EXPECT_EQ(Ft("ft del sub\\*.LOG", slash.get()), CMD_OK);
  EXPECT_EQ(slash.Text(), "sub/c.log deleted\ndeleted 1 file(s)\n");

  MemOut plain;
  EXPECT_EQ(Ft("ft del a.txt", plain.get()), CMD_OK);
  // A plain name is deleted without any output.
  EXPECT_EQ(plain.Text(), "");
  EXPECT_FALSE(Exists("a.txt"));

  zeltest::ShellCase const cases[] = {
      {"ft del", 2, "no filename given\n"},
      {"ft del nothing*", 3, "file 'nothing*' not found\n"},
      {"ft del sub", 3, "file 'sub' not found\n"},   // a directory is not emptied
  };
  zeltest::ExpectShellCases(cases, stdin);
  EXPECT_TRUE(Exists("sub/.h.txt"));
}

// ---------------------------------------------------------------- copies

TEST(FtJoin, DropsOnlyTrailingSeparators) {
  // 99 characters plus "/x" is 101; 97 plus "/xy" is exactly 100, the most that fits.
  std::string const tooLong(99, 'd');   // with "/x" one more than fits
  struct Case {
    const char* dir;
    const char* name;
    const char* joined;   // null: too long
  } const cases[] = {
      {"data-", "x", "data-/x"}, {"dir//", "x", "dir/x"}, {"dir\\", "x", "dir/x"},
      {"a.b", "c", "a.b/c"},     {"/", "x", "/x"},        {"", "x", "x"},
      {"v1.", "f", "v1./f"},     {tooLong.c_str(), "x", nullptr},
  };
  std::string const fits(97, 'd');
  for (const Case& c : cases) {
    char out[FtpCmd::kMaxJoin + 1];
    EXPECT_EQ(FtpCmd::JoinPath(c.dir, c.name, out), c.joined != nullptr) << c.dir;
    if (c.joined) {
      EXPECT_STREQ(out, c.joined);
    }
  }
  char out[FtpCmd::kMaxJoin + 1];
  EXPECT_TRUE(FtpCmd::JoinPath(fits.c_str(), "xy", out));   // exactly 100
  EXPECT_EQ(strlen(out), 100u);
}

TEST_F(FtTest, RecursiveCopyKeepsEveryByte) {
  // Random bytes followed by NUL, LF, CR and SUB, so any text handling in the copy would change
  // the file.
  std::string const binary = Bytes(5000, 11) + std::string("\0\0\n\r\x1a", 5);
  ASSERT_EQ(mkdir("src", 0777), 0);
  // A directory name ending in '.' must be copied with the dot, not as "sub-1".
  ASSERT_EQ(mkdir("src/sub-1.", 0777), 0);
  WriteFile("src/image.rbf", binary);
  WriteFile("src/sub-1./text.cfg", std::string(600, 'a') + "\nline two\n");
  WriteFile("src/.hidden", "h");
  MemOut out;
  EXPECT_EQ(Ft("ft xcpy src dst", out.get()), CMD_OK);
  EXPECT_EQ(ReadFile("dst/image.rbf"), binary);
  EXPECT_EQ(ReadFile("dst/sub-1./text.cfg"), ReadFile("src/sub-1./text.cfg"));
  EXPECT_FALSE(Exists("dst/.hidden"));
  EXPECT_FALSE(Exists("dst/sub-1"));
  // Each copied file is printed by its source path; the hidden file is not.
  EXPECT_EQ(out.Text(), "src/image.rbf\nsrc/sub-1./text.cfg\n");

  zeltest::ShellCase const cases[] = {
      {"ft xcpy", 3, "no source path given\n"},
      {"ft xcpy src", 3, "no destination path given\n"},
      {"ft xcpy nothere dst2", 3, "search failed - 'nothere'\n"},
  };
  zeltest::ExpectShellCases(cases, stdin);
}

TEST_F(FtTest, CopyWithSubstitution) {
  // Replacement is case-sensitive and also applies to adjacent occurrences, as "FASTFAST" shows.
  WriteFile("in.cfg", "speed=FAST fast FAST\nFASTFAST\n");
  struct Case {
    const char* line;
    const char* result;
  } const cases[] = {
      {"ft cpy in.cfg out.cfg", "speed=FAST fast FAST\nFASTFAST\n"},
      {"ft cpy in.cfg out.cfg FAST SLOW", "speed=SLOW fast SLOW\nSLOWSLOW\n"},
      {"ft cpy in.cfg out.cfg FAST", "speed= fast \n\n"},
  };
  for (const Case& c : cases) {
    MemOut out;
    EXPECT_EQ(Ft(c.line, out.get()), CMD_OK) << c.line;
    EXPECT_EQ(ReadFile("out.cfg"), c.result) << c.line;
    EXPECT_EQ(out.Text(), "in.cfg\n");
  }

  struct Fail {
    const char* line;
    const char* text;
  } const fails[] = {
      {"ft cpy", "no input file specified\n"},
      {"ft cpy in.cfg", "no output file specified\n"},
      {"ft cpy nothere out.cfg", "error opening 'nothere'\n"},
      {"ft cpy in.cfg nodir/out.cfg", "error creating 'nodir/out.cfg': No such file or directory\n"},
      // Copying a file onto itself would empty it first.
      {"ft cpy in.cfg ./in.cfg FAST SLOW", "error creating './in.cfg': it is the file copied\n"},
  };
  for (const Fail& f : fails) {
    MemOut out;
    // Every failure returns 4, and in.cfg must remain unchanged afterwards.
    EXPECT_EQ(Ft(f.line, out.get()), 4) << f.line;
    EXPECT_EQ(out.Text(), f.text) << f.line;
  }
  EXPECT_EQ(ReadFile("in.cfg"), "speed=FAST fast FAST\nFASTFAST\n");
  // With null search and replacement, sed copies the file; a missing source gives -1.
  EXPECT_EQ(sed("in.cfg", "quiet.cfg", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(sed("nothere", "quiet.cfg", nullptr, nullptr, nullptr), -1);
}

// ---------------------------------------------------------------- directories

TEST_F(FtTest, MakeAndRemoveDirectories) {
  MemOut out;
  EXPECT_EQ(Ft("ft mkdir d", out.get()), CMD_OK);
  EXPECT_TRUE(std::filesystem::is_directory("d"));
  EXPECT_EQ(Ft("ft mkdir d", out.get()), 4);
  // The second mkdir fails with 4 and reports strerror and the number of EEXIST.
  std::string const exists = std::string("mkdir(d) failed : ") + strerror(EEXIST) + " (" + std::to_string(EEXIST) + ")\n";
  EXPECT_EQ(out.Text(), exists);

  // A link inside the tree is removed, never followed.
  ASSERT_EQ(mkdir("keep", 0777), 0);
  WriteFile("keep/precious", "p");
  ASSERT_EQ(mkdir("d/e", 0777), 0);
  WriteFile("d/f", "f");
  WriteFile("d/.hidden", "h");
  WriteFile("d/e/g", "g");
  // An absolute link inside the tree to a directory outside it.
  ASSERT_EQ(symlink((dir + "/keep").c_str(), "d/e/link"), 0);

  MemOut notEmpty;
  // Plain rmdir on a non-empty directory gives 10.
  EXPECT_EQ(Ft("ft rmdir d", notEmpty.get()), 10);
  EXPECT_EQ(notEmpty.Text().rfind("rmdir(d) failed : ", 0), 0u);
  MemOut all;
  // With a second argument the whole tree goes, hidden files and the link included, while the
  // directory the link points to keeps its file.
  EXPECT_EQ(Ft("ft rmdir d x", all.get()), CMD_OK);
  EXPECT_EQ(all.Text(), "");
  EXPECT_FALSE(Exists("d"));
  EXPECT_EQ(ReadFile("keep/precious"), "p");

  for (const char* line : {"ft mkdir", "ft rmdir"}) {
    MemOut o;
    // Both commands give 2 without a directory.
    EXPECT_EQ(Ft(line, o.get()), 2) << line;
    EXPECT_EQ(o.Text(), "directory not given\n");
  }
}

// The program runs with a file-creation mask of 0: what ft makes gets its
// mode from ft (files 0644, directories 0755), and a link planted at the
// name of a file it writes is refused, never followed.
TEST_F(FtTest, MadeFilesAreNotWritableByOthersAndLinksAreNotFollowed) {
  // Mask 0, so the checked modes are exactly what ft asks for; the old mask is restored at the
  // end.
  mode_t const oldMask = umask(0);
  WriteFile("src.txt", "s");
  ASSERT_EQ(mkdir("tree", 0700), 0);
  WriteFile("tree/f.txt", "f");
  WriteFile("victim", "v");
  ASSERT_EQ(symlink((dir + "/victim").c_str(), "planted"), 0);
  // What "ft putbin" takes: "ft getbin" of a file of that name.
  auto encoded = [](const char* path) {
    MemOut sent;
    EXPECT_EQ(Ft(std::string("ft getbin ") + path, sent.get()), CMD_OK);
    return sent.Text();
  };
  WriteFile("tree/b.bin", "b");
  WriteFile("tree/planted", "p");
  // tree/planted is encoded so that putbin would write "planted" in the current directory, where
  // the link is.
  std::string const bBin = encoded("tree/b.bin"), plantedBin = encoded("tree/planted");

  struct Made {
    const char* line;
    std::string input;
    const char* path;
    mode_t mode;
  };
  const Made made[] = {
      {"ft mkdir d", "", "d", 0755},
      {"ft put p.txt", "p\x1a", "p.txt", 0644},
      {"ft cpy src.txt c.txt", "", "c.txt", 0644},
      {"ft xcpy tree copy", "", "copy", 0755},
      {"ft xcpy tree copy", "", "copy/f.txt", 0644},
      {"ft putbin", bBin, "b.bin", 0644},
  };
  for (const Made& m : made) {
    MemIn in(m.input);
    MemOut out;
    EXPECT_EQ(Ft(m.line, out.get(), in.get()), CMD_OK) << m.line << ": " << out.Text();
    struct stat st {};
    ASSERT_EQ(lstat(m.path, &st), 0) << m.path;
    EXPECT_EQ(st.st_mode & 07777, m.mode) << m.path;
  }
  // Each of the three writes onto the link must fail and leave the link's target unchanged.
  for (const char* line : {"ft put planted", "ft cpy src.txt planted", "ft putbin"}) {
    MemIn in(std::strcmp(line, "ft putbin") == 0 ? plantedBin : std::string("x\x1a"));
    MemOut out;
    EXPECT_NE(Ft(line, out.get(), in.get()), CMD_OK) << line;
    EXPECT_EQ(ReadFile("victim"), "v") << line;
  }
  struct stat st {};
  // The planted name is still a symbolic link afterwards.
  EXPECT_TRUE(lstat("planted", &st) == 0 && S_ISLNK(st.st_mode));
  umask(oldMask);
}

using zeltest::Lines;

std::string LocalTime(time_t t) {
  tm local;
  char text[32];
  localtime_r(&t, &local);
  // The listing's date format, used for the recent times below.
  strftime(text, sizeof text, "%d.%m.%Y %H:%M", &local);
  return text;
}

void SetTime(const char* path, time_t t) {
  utimbuf times{t, t};
  ASSERT_EQ(utime(path, &times), 0);
}

TEST_F(FtTest, DirectoryListing) {
  WriteFile("short.txt", "12345");
  WriteFile("averyveryverylongname.txt", std::string(70000, 'x'));
  WriteFile(".hidden", "h");
  ASSERT_EQ(mkdir("sub", 0777), 0);
  WriteFile("sub/in.txt", "1");
  SetTime("short.txt", 1000);
  SetTime("averyveryverylongname.txt", 1700000000);
  SetTime("sub", 1700000000);

  MemOut out;
  EXPECT_EQ(Ft("ft dir", out.get()), CMD_OK);
  std::vector<std::string> lines = Lines(out.Text());
  // Three entries and the total, with the hidden file left out; 70005 is 5 + 70000, and the
  // directory adds 0.
  ASSERT_EQ(lines.size(), 4u) << out.Text();
  EXPECT_EQ(lines.back(), "   total 70005 bytes");
  // Compared as a set, because the order of entries is not fixed.
  std::set<std::string> entries(lines.begin(), lines.end() - 1);
  std::set<std::string> const expected = {
      "short.txt        " "     " "        5   " "  1000",
      // Shown whole, so that it can be typed back.
      "averyveryverylongname.txt " "     " "    70000   " + LocalTime(1700000000),
      "sub              " "<dir>" "        0   " + LocalTime(1700000000),
  };
  EXPECT_EQ(entries, expected);

  MemOut sub;
  EXPECT_EQ(Ft("ft dir sub", sub.get()), CMD_OK);
  // One entry plus the total line.
  EXPECT_EQ(Lines(sub.Text()).size(), 2u);
  MemOut pattern;
  EXPECT_EQ(Ft("ft dir *.txt", pattern.get()), CMD_OK);
  // The two .txt files plus the total line.
  EXPECT_EQ(Lines(pattern.Text()).size(), 3u);
  MemOut none;
  EXPECT_EQ(Ft("ft dir nothere", none.get()), CMD_OK);
  EXPECT_EQ(none.Text(), "no files found\n");
}

unsigned TwoDevices(FtpCmd::Device* list, unsigned max) {
  static std::string mount;
  // Kept static, so the pointer handed out in the list stays valid after the function returns.
  mount = std::filesystem::current_path().string();
  FtpCmd::Device const devices[] = {{"share", mount.c_str()}, {"gone", "/nonexistent/gone"}};
  for (unsigned i = 0; i < 2 && i < max; ++i) list[i] = devices[i];
  // Fills at most max entries, but always reports 2.
  return 2;
}

TEST_F(FtTest, DeviceListing) {
  MemOut empty;
  // With no device lister set, ":" lists nothing.
  EXPECT_EQ(Ft("ft dir :", empty.get()), CMD_OK);
  EXPECT_EQ(empty.Text(), "");

  FtpCmd::SetDeviceLister(TwoDevices);
  MemOut dirs;
  EXPECT_EQ(Ft("ft dir /", dirs.get()), CMD_OK);
  EXPECT_EQ(dirs.Text(), "share            <dir>        0\ngone             <dir>        0\n");
  MemOut stats;
  EXPECT_EQ(Ft("ft dir :", stats.get()), CMD_OK);
  std::vector<std::string> lines = Lines(stats.Text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("share            [fs : ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("] [block_size "), std::string::npos);
  // The unreachable mount is shown as "<dev>" without statistics.
  EXPECT_EQ(lines[1], "gone             <dev>");
  // Reset, so later tests see no devices.
  FtpCmd::SetDeviceLister(nullptr);
}

bool waitAsked = false;
bool RefuseWait(const char*) {
  waitAsked = true;
  return false;
}

TEST_F(FtTest, WorkingDirectoryAndWriteTest) {
  ASSERT_EQ(mkdir("sub", 0777), 0);
  MemOut out;
  EXPECT_EQ(Ft("ft cwd sub", out.get()), CMD_OK);
  // A successful change prints the new full path.
  EXPECT_EQ(out.Text(), "working directory is now :\n - " + dir + "/sub\n");
  MemOut bad;
  EXPECT_EQ(Ft("ft cwd nothere", bad.get()), 4);
  // A failed change returns 4 and prints the unchanged directory, which is still sub.
  EXPECT_EQ(bad.Text(), "working directory is now :\n - " + dir + "/sub\n");
  ASSERT_EQ(chdir(dir.c_str()), 0);

  MemOut twd;
  EXPECT_EQ(Ft("ft twd sub", twd.get()), CMD_OK);
  EXPECT_EQ(twd.Text(), "testing directory : 'sub' -> OK !\n");
  // The write test leaves its test file behind.
  EXPECT_FALSE(Exists("sub/~tmp.tmp"));
  MemOut fail;
  EXPECT_EQ(Ft("ft twd nothere", fail.get()), 5);
  EXPECT_EQ(fail.Text(), "testing directory : 'nothere' -> FAIL !\n");

  // With a wait function the directory must pass the write test first.
  MemOut waited;
  // The failing write test is reported, then the directory left as it was; the wait function was
  // called.
  EXPECT_EQ(FtpCmd::cwdir("nothere", waited.get(), RefuseWait), 5);
  EXPECT_TRUE(waitAsked);
  EXPECT_EQ(waited.Text(),
            "testing directory : 'nothere' -> FAIL !\nworking directory is now :\n - " + dir + "\n");
  MemOut ok;
  EXPECT_EQ(FtpCmd::cwdir("sub", ok.get(), RefuseWait), CMD_OK);
}

int erasedRecover = -1;
std::string erasedDevice;
int TestEraser(FILE* out, char* device, int recover) {
  erasedDevice = device;
  erasedRecover = recover;
  // Its output and its return value 42 show that the command hands back the eraser's result.
  fputs("erased\n", out);
  return 42;
}

TEST_F(FtTest, ActionsFormatAndErase) {
  zeltest::ShellCase const cases[] = {
      {"ft", 2, "missing argument\n"},
      {"ft zzz", 3, "unknown command 'zzz'\n"},
      {"ft format", 4, ""},
      {"ft format nothere", 4, "formatting disk 'nothere'\nerror opening 'nothere'\n"},
      // A plain file has no flash driver behind it.
      {"ft format plain.txt 1", 6, "reclaiming lost space on disk 'plain.txt'\nformat failed\n"},
  };
  // Written before the cases run, because the last case formats this file.
  WriteFile("plain.txt", "x");
  zeltest::ExpectShellCases(cases, stdin);

  FtpCmd::F2EraseSet(TestEraser);
  // A null eraser is ignored, so TestEraser stays in place.
  FtpCmd::F2EraseSet(nullptr);   // ignored
  MemOut out;
  EXPECT_EQ(Ft("ft f2erase", out.get()), 42);
  EXPECT_EQ(out.Text(), "erased\n");
  // The device handed over is the scratch directory's path cut to 15 characters, and recover is 0.
  EXPECT_EQ(erasedDevice, dir.substr(0, 15));
  EXPECT_EQ(erasedRecover, 0);
  // ftp_format_cmd is set back as the eraser for later tests.
  FtpCmd::F2EraseSet(ftp_format_cmd);
}

}  // namespace
