/*
 * Pins down the text rules with tables of inputs and expected results, without calling Windows.
 * Quoting and program extraction are tested apart and then together, by building a command line
 * and reading the program back from it. For the drive letters, utf16() encodes the sample output
 * and letters() builds the expected list, so a table row shows little more than what sets it
 * apart.
 */
#include "internal/platform/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/autostart.h"

namespace platform {
namespace {

TEST(AutostartKey, ReducesTheApplicationName) {
  EXPECT_EQ(autostartKey("Brackenlow Client"), "brackenlow-client");
  // Before trimming this is "--.brackenlow-client-beta_-": blanks and the tab became "-", the
  // brackets vanished, and the capitals were lowered. Trimming then takes "--." from the front and
  // "_-" from the end.
  EXPECT_EQ(autostartKey("  .Brackenlow\tClient (beta)_ "), "brackenlow-client-beta");
  // The first letter is two bytes in UTF-8, and neither is in the kept set.
  EXPECT_EQ(autostartKey("Über"), "ber");
}

TEST(QuoteWindowsArg, Cases) {
  struct Case {
    std::string in, want;
  };
  // The last row has no blank or quote, so its non-ASCII bytes pass through without quoting.
  const Case cases[] = {
      {"--autostart", "--autostart"},
      {R"(C:\Brackenlow\brackenlow.exe)", R"(C:\Brackenlow\brackenlow.exe)"},
      {R"(C:\Program Files\Brackenlow\brackenlow.exe)", R"("C:\Program Files\Brackenlow\brackenlow.exe")"},
      {"tab\there", "\"tab\there\""},
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
      {R"(C:\a\\b c)", R"("C:\a\\b c")"},  // backslashes not before a quote stay as they are
      {"Приложения\\app.exe", "Приложения\\app.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArg(c.in), c.want) << c.in;

  const std::vector<std::string> args = {"--autostart"};
  EXPECT_EQ(windowsCommandLine(R"(C:\Program Files\B\b.exe)", args), R"("C:\Program Files\B\b.exe" --autostart)");
  EXPECT_EQ(windowsCommandLine(R"(C:\B\b.exe)", {}), R"(C:\B\b.exe)");
}

TEST(CommandProgram, Cases) {
  struct Case {
    std::string command, want;
  };
  // A missing closing quote lets the program run to the end of the command, while an empty pair of
  // quotes gives an empty program.
  const Case cases[] = {
      {R"("C:\Program Files\Brackenlow\brackenlow.exe" --autostart)", R"(C:\Program Files\Brackenlow\brackenlow.exe)"},
      {R"(C:\Brackenlow\brackenlow.exe --autostart)", R"(C:\Brackenlow\brackenlow.exe)"},
      {"C:\\B\\b.exe\t--autostart", R"(C:\B\b.exe)"},
      {R"(C:\B\b.exe)", R"(C:\B\b.exe)"},
      {R"("C:\no closing quote)", R"(C:\no closing quote)"},
      {R"("" --autostart)", ""},
      {R"( "C:\B\b.exe")", ""},  // not starting with the quote: up to the first blank
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(commandProgram(c.command), c.want) << c.command;

  // What the autostart entry writes reads back as the same program.
  for (std::string path : {R"(C:\Program Files\Brackenlow\brackenlow.exe)", R"(D:\tools\b.exe)",
                           "C:\\Users\\Zoë Tab\tName\\b.exe"}) {
    // The second path is written without quotes and the other two with them, so both branches of
    // commandProgram() are exercised.
    const std::vector<std::string> args = {"--autostart"};
    EXPECT_EQ(commandProgram(windowsCommandLine(path, args)), path);
  }
}

std::string utf16(std::string_view ascii, bool bom) {
  std::string out = bom ? std::string("\xff\xfe", 2) : std::string();
  // A zero high byte after each character is right for ASCII only.
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Both ends are included and the order is downward, as in the function under test: letters('Y',
// 'E') starts with "Y:" and ends with "E:".
std::vector<std::string> letters(char from, char to, std::string_view skip = "") {
  std::vector<std::string> out;
  for (char l = from; l >= to; l--) {
    if (skip.find(l) == std::string_view::npos) out.push_back(std::string{l, ':'});
  }
  return out;
}

TEST(FreeLettersFromWmic, OutputShapes) {
  struct Case {
    const char* what;
    std::string output;
    std::vector<std::string> want;
  };
  // In the first row D and Z are taken, which leaves the unbroken run from Y to E; C lies outside
  // the offered range. Without a byte-order mark, the zero after the "N" of "Name" is what reveals
  // UTF-16.
  const Case cases[] = {
      // Windows writes "\r\r\n" line ends and pads every line to the column's width.
      {"pipe output", "Name  \r\r\nC:    \r\r\nD:    \r\r\nZ:    \r\r\n\r\r\n", letters('Y', 'E')},
      {"UTF-16 with byte-order mark", utf16("Name  \r\nC:    \r\nD:    \r\nZ:    \r\n", true), letters('Y', 'E')},
      {"UTF-16 without byte-order mark", utf16("Name\r\nC:\r\nQ:\r\n", false), letters('Z', 'D', "Q")},
      {"blanks around a letter", "Name\n   E:   \n", letters('Z', 'D', "E")},
      {"lower-case letter", "Name\ne:\n", letters('Z', 'D')},
      {"letter without colon, header only", "Name\nE\nF;\n", letters('Z', 'D')},
      {"no final line end", "Name\r\nM:", letters('Z', 'D', "M")},
      {"a, b and c are never offered", "A:\nB:\n", letters('Z', 'D')},
      {"wmic missing or failing", "", letters('Z', 'D')},
  };
  for (const auto& c : cases) EXPECT_EQ(freeLettersFromWmic(c.output), c.want) << c.what;

  auto all = freeLettersFromWmic("");
  // 26 letters less A, B and C.
  ASSERT_EQ(all.size(), 23u);
  EXPECT_EQ(all.front(), "Z:");
  EXPECT_EQ(all.back(), "D:");
}

}  // namespace
}  // namespace platform
