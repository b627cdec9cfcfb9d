/*
 * Checks through the smbclient program that the server admits an account with its password,
 * refuses a wrong one, is unreachable after kill() and serves the same file again after restart().
 */
#include "testbed/smb/smbd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

int smbclient(const std::string& args) {
  return std::system(("smbclient " + args + " >/dev/null 2>&1").c_str());
}

TEST(Smbd, ServesSharesToItsAccountsOnly) {
  auto s = testbed::Smbd::start();
  ASSERT_TRUE(s) << s.error().text();
  auto& d = **s;
  auto& acc = d.options().accounts.front();
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before smbclient looks for it.
  std::ofstream(d.sharePath("files") + "/hello.txt") << "hi";
  std::string base = "//127.0.0.1/files -p " + std::to_string(d.port()) + " -m SMB3";
  std::string good = " -U '" + acc.user + "%" + acc.password + "'";
  EXPECT_EQ(smbclient(base + good + " -c 'ls hello.txt'"), 0);
  EXPECT_NE(smbclient(base + " -U '" + acc.user + "%wrong' -c ls"), 0);
  d.kill();
  EXPECT_NE(smbclient(base + good + " -c ls"), 0);
  // Back on the same port with the same accounts and files.
  auto st = d.restart();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(smbclient(base + good + " -c 'ls hello.txt'"), 0);
}

}  // namespace
