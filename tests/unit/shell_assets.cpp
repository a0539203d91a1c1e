/*
 * Checks the embedded web page and the AssetServer that serves it. The first test rebuilds the
 * expected table from the source tree, which is every file under dist/ plus two subsets of four
 * fonts. It compares the paths, and the served bodies, with the files on disk, with the HTML
 * compared after its nonce placeholder is filled. The other tests pin the content-security policy
 * and its per-load nonce, the content types, the 404 answers for paths that are not in the table,
 * and a 500 answer for an entry that cannot be decompressed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "shell/asset_server.hpp"
#include "shell/embedded.hpp"

namespace fs = std::filesystem;
using namespace tuvra::shell;

namespace {

fs::path source_dir() {
  // The source tree is found from TUVRA_SOURCE_DIR, or else the working directory.
  const char* dir = std::getenv("TUVRA_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::current_path();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file as bytes; a missing file yields an empty string, which the caller's
  // emptiness check catches.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so replacing "a" with "aa" in "a" stops at "aa"
  // instead of looping.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Where each embedded path comes from: every file under dist/ and the eight font files.
std::map<std::string, fs::path> expected_sources() {
  std::map<std::string, fs::path> out;
  fs::path dist = source_dir() / "dist";
  for (auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    auto rel = fs::relative(e.path(), dist).generic_string();
    // Dot files, and anything inside a dot directory at any depth, are left out.
    if (rel.starts_with('.') || rel.find("/.") != std::string::npos) continue;
    out["/" + rel] = e.path();
  }
  fs::path fonts = source_dir() / "node_modules/@fontsource";
  struct Font {
    const char* name;
    const char* package;
    const char* weight;
  };
  for (Font f : {Font{"IBMPlexSans-Regular", "ibm-plex-sans", "400"},
                 Font{"IBMPlexSans-SemiBold", "ibm-plex-sans", "600"},
                 Font{"IBMPlexMono-Regular", "ibm-plex-mono", "400"},
                 Font{"IBMPlexMono-Medium", "ibm-plex-mono", "500"}}) {
    auto file = [&](const char* subset) {
      // For example, IBMPlexMono-Medium in latin maps to
      // ibm-plex-mono/files/ibm-plex-mono-latin-500-normal.woff2.
      return fonts / f.package / "files" /
             (std::string(f.package) + "-" + subset + "-" + f.weight + "-normal.woff2");
    };
    out[std::string("/fonts/") + f.name + ".woff2"] = file("latin");
    out[std::string("/fonts/") + f.name + "-LatinExt.woff2"] = file("latin-ext");
  }
  return out;
}

// The policy of every response other than the page: the same as the page's, but with no nonce in
// style-src.
constexpr std::string_view kPlainPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; style-src-attr "
    "'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'none'; "
    "object-src 'none'; worker-src 'self'; media-src 'self'";

}  // namespace

TEST(EmbeddedPage, HoldsExactlyTheDistFilesAndFontsByteForByte) {
  auto expected = expected_sources();
  std::set<std::string> embedded;
  for (const auto& f : page_files().files()) embedded.insert(std::string(f.path));
  std::set<std::string> wanted;
  for (const auto& [path, _] : expected) wanted.insert(path);
  EXPECT_EQ(embedded, wanted);
  ASSERT_TRUE(wanted.contains("/index.html"));

  // A fixed nonce lets each HTML source be compared exactly, once its placeholder is replaced with
  // that nonce.
  AssetServer server(page_files(), [] { return std::string("NONCE"); });
  for (const auto& [path, file] : expected) {
    SCOPED_TRACE(path);
    auto r = server.serve(path);
    ASSERT_EQ(r.status, 200);
    std::string source = read_file(file);
    ASSERT_FALSE(source.empty());
    if (path.ends_with(".html")) source = replace_all(source, kStyleNoncePlaceholder, "NONCE");
    // EXPECT_TRUE over == avoids printing whole bodies on a mismatch; the message gives only their
    // sizes.
    EXPECT_TRUE(r.body == source) << "served " << r.body.size() << " bytes, source has " << source.size();
  }
}

TEST(AssetServer, PageCarriesTheExactPolicyWithAFreshNoncePerLoad) {
  AssetServer fixed(page_files(), [] { return std::string("abc+/=="); });
  auto page = fixed.serve("/index.html");
  EXPECT_EQ(
      page.policy,
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-abc+/=='; "
      "style-src-attr 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; "
      "base-uri 'self'; form-action 'none'; object-src 'none'; worker-src 'self'; media-src 'self'");
  EXPECT_NE(page.body.find("nonce=\"abc+/==\""), std::string::npos);
  EXPECT_EQ(page.body.find(kStyleNoncePlaceholder), std::string::npos);
  EXPECT_EQ(fixed.serve("/").body, page.body) << "the root path serves the page";

  AssetServer real(page_files());
  auto first = real.serve("/index.html");
  auto second = real.serve("/index.html");
  auto nonce_of = [](const std::string& policy) {
    auto at = policy.find("'nonce-");
    // 7 is the length of "'nonce-", and the nonce runs to the next quote; an empty string means no
    // nonce was found.
    return at == std::string::npos ? std::string()
                                   : policy.substr(at + 7, policy.find('\'', at + 7) - at - 7);
  };
  std::string n1 = nonce_of(first.policy), n2 = nonce_of(second.policy);
  EXPECT_EQ(n1.size(), 24u) << first.policy;
  // Two loads through the real generator must get different nonces.
  EXPECT_NE(n1, n2);
  EXPECT_NE(first.body.find("nonce=\"" + n1 + "\""), std::string::npos);
  EXPECT_NE(second.body.find("nonce=\"" + n2 + "\""), std::string::npos);

  EXPECT_EQ(real.serve("/assets/bridge.js").policy, kPlainPolicy) << "other files carry no nonce";
}

TEST(AssetServer, ContentTypesAndMissingFiles) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (Case c :
       {Case{"/index.html", "text/html; charset=utf-8"}, Case{"/a/b.js", "text/javascript; charset=utf-8"},
        Case{"/x.css", "text/css; charset=utf-8"}, Case{"/varo-icon.png", "image/png"},
        Case{"/fonts/f.woff2", "font/woff2"}, Case{"/i.svg", "image/svg+xml"},
        Case{"/d.json", "application/json"}, Case{"/noext", "application/octet-stream"},
        Case{"/x.html.bak", "application/octet-stream"}}) {
    EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
  }
  AssetServer server(page_files());
  EXPECT_EQ(server.serve("/assets/bridge.js").content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(server.serve("/fonts/IBMPlexMono-Medium.woff2").content_type, "font/woff2");
  for (const char* missing :
       {"/nope.html", "/assets/", "/INDEX.HTML", "index.html", "/../dist/index.html", ""}) {
    auto r = server.serve(missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.policy, kPlainPolicy);
  }
}

TEST(AssetServer, DamagedEmbeddedFileAnswers500) {
  // The entry's bytes are not brotli data, so decoding fails and the server answers 500 with no
  // body.
  static constexpr EmbeddedFile kBad[] = {{"/index.html", "not brotli at all", 40}};
  AssetServer server{EmbeddedTable(kBad)};
  auto r = server.serve("/index.html");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.empty());
}
