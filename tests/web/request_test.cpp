/*
 * Sends HTTP requests to the web server over fake sockets and compares the replies, mostly byte
 * for byte, with texts built by file_reply and post_reply. A request passes through login, Host,
 * origin and path checks before a page is given or the POST body is carried out as read and write
 * items, so many tests also look at the M values afterwards. A fixture keeps its logins, pages and
 * M values from one request to the next, which makes the order of requests matter within a test.
 * Tests that need untouched state build a new fixture or server per case. The Hosts test starts a
 * listener without the fixture.
 */
#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "web_fixture.hpp"

namespace {

const std::string NOT_FOUND =
    "HTTP/1.0 404 Not Found\r\nContent-Length: 54\r\nContent-Type: text/html\r\n\r\n"
    "<html><head><title>404 Not Found</title></head></html>";
const std::string PASSWORD_HTML = "<p>password</p>";

TEST(Reply, NotFoundByteForByte) {
  EXPECT_EQ(std::string(NOT_FOUND_REPLY), NOT_FOUND);
  // The header's Content-Length of 54 is typed by hand, so it is checked here against the real
  // length of the body.
  EXPECT_EQ(std::string("<html><head><title>404 Not Found</title></head></html>").size(), 54u);
}

TEST(Reply, ContentTypes) {
  struct Case {
    const char* name;
    const char* type;
  };
  // The match is on the end of the name. "a.tar.gz" therefore goes by its "gz", and "agif" counts
  // as a GIF because no dot is required. The match is case-sensitive: "a.GIF" falls through to the
  // general type, as do unknown endings and the empty name.
  const Case cases[] = {
      {"a.gif", "image/gif"},        {"a.jpg", "image/jpeg"},   {"a.jpeg", "image/jpeg"},
      {"a.png", "image/png"},        {"a.zip", "image/zip"},    {"a.tar.gz", "image/gz"},
      {"a.tar", "image/tar"},        {"a.htm", "text/html"},    {"a.html", "text/html"},
      {"a.css", "text/css"},         {"a.js", "application/javascript"},
      {"a.json", "application/json"}, {"a.svg", "image/svg+xml"}, {"a.txt", "text/plain"},
      {"a.ico", "image/x-icon"},     {"agif", "image/gif"},     {"a.GIF", "application/octet-stream"},
      {"a.bin", "application/octet-stream"}, {"", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_STREQ(content_type_for(c.name), c.type) << c.name;
}

TEST(Get, PagesOfALoggedInClient) {
  WebFixture f;
  f.Pages.put("index.html", "<p>home</p>");
  f.Pages.put("a.html", "<p>a</p>");
  f.Pages.put("img/logo.gif", "GIF89a");
  f.Pages.put("img/back.png", "PNG");
  // The length is passed because the content starts with a zero byte; without it the string would
  // end there and the file would be empty. Reading it back proves that file contents are handled
  // by length.
  f.Pages.put("data.bin", std::string("\0\1\2", 3));
  f.log_in();
  struct Case {
    const char* request;
    std::string reply;
  };
  // The path ends at a space or a "?". "GET / " has that space and gives index.html, while "GET /"
  // has nothing after the slash and gets a 404, although "GET /a.html" without a space works. The
  // method may be in lower case, but file names are case-sensitive. Backslashes act as slashes,
  // and a doubled slash counts as one.
  const Case cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", file_reply("<p>home</p>", "text/html")},
      {"get /a.html HTTP/1.1\r\nHost: x\r\n\r\n", file_reply("<p>a</p>", "text/html")},
      {"GET /a.html", file_reply("<p>a</p>", "text/html")},
      {"GET /a.html?x=1 HTTP/1.0", file_reply("<p>a</p>", "text/html")},
      {"GET /img/logo.gif HTTP/1.0", file_reply("GIF89a", "image/gif")},
      {"GET \\img\\back.png HTTP/1.0", file_reply("PNG", "image/png")},
      {"GET /img//logo.gif HTTP/1.0", file_reply("GIF89a", "image/gif")},
      {"GET /data.bin HTTP/1.0", file_reply(std::string("\0\1\2", 3), "application/octet-stream")},
      {"GET /?x HTTP/1.0", NOT_FOUND},  // names the directory itself
      {"GET /img HTTP/1.0", NOT_FOUND},
      {"GET /missing.html HTTP/1.0", NOT_FOUND},
      {"GET /A.HTML HTTP/1.0", NOT_FOUND},
      {"GET / ", file_reply("<p>home</p>", "text/html")},
      {"GET /", NOT_FOUND},
      {"GET ", NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(f.request(c.request), c.reply);
  }
}

TEST(Get, NothingOutsideThePageDirectory) {
  WebFixture f;
  f.Pages.put("inner/a.html", "in");
  // The file lies right beside the page directory, so "/../" plus its name would reach a file that
  // exists. A 404 below thus means that the path was refused, not that the file was missing.
  const std::filesystem::path outside = f.Pages.Path.parent_path() / "veltrona-secret.txt";
  std::ofstream(outside) << "secret";
  f.Pages.put("x..y", "dots");
  f.log_in();
  const std::string name = outside.filename().string();
  // These cover a parent segment at the start, in the middle and at the end, with either kind of
  // slash, and in a path without a leading slash. The others try a drive letter, a colon after a
  // file name, a full path from the root and a name longer than a file path may be.
  const std::string requests[] = {
      "GET /../" + name,
      "GET /..\\" + name,
      "GET \\..\\" + name,
      "GET /inner/../../" + name,
      "GET /inner/..",
      "GET /..",
      "GET x../" + name,
      "GET /C:" + name,
      "GET /inner/a.html:x",
      "GET //" + outside.string(),  // an absolute path stays inside the directory
      "GET /" + std::string(600, 'a'),
  };
  for (const std::string& r : requests) {
    SCOPED_TRACE(r);
    EXPECT_EQ(f.request(r + " HTTP/1.0\r\n\r\n"), NOT_FOUND);
  }
  EXPECT_EQ(f.request("GET /x..y HTTP/1.0"), file_reply("dots", "application/octet-stream"))
      << "two dots inside a name are no parent segment";
  // This file is outside the page directory the fixture looks after, so the test removes it
  // itself. The checks above are EXPECTs, which do not end the test, so a failed one does not skip
  // this step.
  std::filesystem::remove(outside);
}

TEST(Get, FilePathBound) {
  WebFixture f;
  f.log_in();
  // The directory, a "/" and the path: 511 characters is the longest allowed.
  const std::size_t room = FILE_PATH_MAX - f.Pages.Path.string().size() - 1;
  // With a directory path of 20 characters, for example, the room is 511 - 20 - 1 = 490
  // characters.
  const std::string longest(room, 'b');
  // One element more than the longest path, for the terminating zero that the size check below
  // relies on.
  std::array<char, FILE_PATH_MAX + 1> path{};
  // No such file is created: the mapping works on the text alone and succeeds whether or not the
  // file exists.
  EXPECT_EQ(map_page_path(f.Pages.Path.c_str(), longest.data(), longest.size(), path), 0);
  EXPECT_EQ(std::string(path.data()).size(), FILE_PATH_MAX);
  // The one extra character counted here is the string's own terminating zero, so the read stays
  // within its storage while the path becomes 512 long.
  EXPECT_EQ(map_page_path(f.Pages.Path.c_str(), longest.data(), longest.size() + 1, path), -1);
}

TEST(Get, PasswordQueryAndPasswordPage) {
  WebFixture f;
  f.Pages.put("a.html", "<p>a</p>");
  f.Pages.put("password.html", PASSWORD_HTML);
  const std::string a = file_reply("<p>a</p>", "text/html");
  const std::string pw = file_reply(PASSWORD_HTML, "text/html");
  // From here on the order matters, as each reply depends on the login left by the requests before
  // it.
  EXPECT_EQ(f.request("GET /a.html HTTP/1.0"), pw);
  EXPECT_EQ(f.request("GET /../etc/passwd HTTP/1.0"), pw) << "not logged in: the password page";
  EXPECT_EQ(f.request("GET /a.html?password=secret HTTP/1.0"), a) << "served in the same request";
  EXPECT_EQ(f.request("GET /a.html HTTP/1.0"), a);
  // The login belongs to the client's address, so another address still gets the password page.
  EXPECT_EQ(f.request("GET /a.html HTTP/1.0", OTHER_CLIENT), pw);
  EXPECT_EQ(f.request("GET /a.html?password=nope HTTP/1.0"), pw) << "logged out at once";
  EXPECT_EQ(f.request("GET /a.html HTTP/1.0"), pw);
  // The value must match exactly: "secret%20" is not taken for "secret".
  EXPECT_EQ(f.request("GET /a.html?password=secret%20 HTTP/1.0"), pw);
  std::filesystem::remove(f.Pages.Path / "password.html");
  EXPECT_EQ(f.request("GET /a.html HTTP/1.0"), NOT_FOUND) << "no password page to give";
}

TEST(Get, NoPasswordSetMeansOnlyThePasswordPage) {
  WebFixture f("");
  f.Pages.put("a.html", "<p>a</p>");
  f.Pages.put("password.html", PASSWORD_HTML);
  EXPECT_EQ(f.request("GET /a.html?password= HTTP/1.0"), file_reply(PASSWORD_HTML, "text/html"));
  EXPECT_EQ(f.request("POST / HTTP/1.0\r\n\r\nM1=5"), file_reply(PASSWORD_HTML, "text/html"));
  // The password page alone would not prove that the POST was ignored; the unchanged M1 does.
  EXPECT_EQ(f.Ctx->M[1], 0);
}

TEST(Get, LargeFileInChunksThroughPartialSends) {
  WebFixture f;
  std::string content(300 * 1024 + 17, '\0');
  // The i / 1024 term makes neighbouring kilobytes differ. With i * 7 alone the bytes would repeat
  // every 256, and a chunk sent twice or in the wrong place could go unnoticed. Now byte 0 is 0,
  // and byte 1024 is 7168 + 1, which is 1 modulo 256.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 1024);
  f.Pages.put("big.bin", content);
  f.log_in();
  // Descriptor 50 is the one a request uses unless told otherwise, so its behaviour is set up
  // before the request is made.
  f.Io.Sockets[50].SendLimit = 3000;  // the socket takes a part of every send
  f.Io.Sockets[50].BlockedSends = 5;
  EXPECT_EQ(f.request("GET /big.bin HTTP/1.0"), file_reply(content, "application/octet-stream"));
}

TEST(Get, AClientThatStopsReadingIsGivenUpAfterTheSendBound) {
  WebFixture f;
  f.Pages.put("big.bin", std::string(100000, 'x'));
  f.log_in();
  f.Io.Sockets[50].NeverWritable = true;
  // The clock is moved by hand, so the wait can be checked to the exact millisecond.
  const std::uint32_t before = f.Ctx->Time.ManualMs;
  EXPECT_EQ(f.request("GET /big.bin HTTP/1.0"), "");
  // Received and tried at the first poll, given up once nothing went for the bound.
  EXPECT_EQ(f.Ctx->Time.ManualMs - before, 1 + SEND_WAIT_MS);
}

TEST(Get, SymbolicLinksInsideThePageDirectoryAreNotFollowed) {
  WebFixture f;
  const std::filesystem::path outside = f.Pages.Path.parent_path() / "veltrona-linked.txt";
  std::ofstream(outside) << "secret";
  f.Pages.put("inner/a.html", "in");
  std::filesystem::create_symlink(outside, f.Pages.Path / "link.html");
  std::filesystem::create_symlink(f.Pages.Path / "inner", f.Pages.Path / "folder");
  // The target is relative to the link's own place, so it names inner/a.html in the page
  // directory. This link and "folder" lead to files that may be served, yet both are refused:
  // being a link decides, not where it points. The plain path to the same file works below.
  std::filesystem::create_symlink("inner/a.html", f.Pages.Path / "same.html");
  f.log_in();
  for (const char* r : {"GET /link.html HTTP/1.0", "GET /folder/a.html HTTP/1.0",
                        "GET /same.html HTTP/1.0"}) {
    EXPECT_EQ(f.request(r), NOT_FOUND) << r;
  }
  EXPECT_EQ(f.request("GET /inner/a.html HTTP/1.0"), file_reply("in", "text/html"));
  std::filesystem::remove(outside);
}

TEST(Post, ItemsAndReply) {
  struct Case {
    const char* body;
    std::string values;
  };
  // Reads add a value to the reply and writes add none, so "M3=7;M4=8" answers with no values at
  // all. An empty item reads as 0, which is why "M1;" gives "11;0": the text after the last
  // semicolon is an item too. Items run from left to right, so "M3=9;M3" reads back the 9. A bad
  // item puts its error text in its place and the items after it still run.
  const Case cases[] = {
      {"M1;U2;M3=7", "11;0"},
      {"M1;", "11;0"},
      {"M3=7;M4=8", ""},
      {"", "0"},
      {"M3=9;M3", "9"},
      {"M1(%04X);X1;T100", "000B;[error : bad syntax : X1];[error while reading T100]"},
      {"M1+M2&M3", "[error : bad syntax : M1+M2&M3]"},  // no decoding, no "&"
      {"M1\r\n", "[error : bad syntax : M1\r\n]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A fresh fixture per case keeps values written by one body out of the next.
    WebFixture f;
    f.Ctx->M[1] = 11;
    f.log_in();
    // The Content-Length stays 9 whatever the body's real length, and the replies follow the body
    // that arrived.
    EXPECT_EQ(f.request(std::string("POST /any/path HTTP/1.0\r\nContent-Length: 9\r\n\r\n") + c.body),
              post_reply(c.values));
  }
  WebFixture f;
  f.log_in();
  f.request("POST / HTTP/1.0\r\n\r\n\r\n\nM3=7;M5=F1");
  EXPECT_EQ(f.Ctx->M[3], 7) << "the CR and LF after the empty line are skipped";
}

TEST(Post, ValuesBeyondTheBoundAreLeftOutWhole) {
  WebFixture f;
  f.log_in();
  std::string body;
  for (int i = 0; i < 3; ++i) body += "M1(%400d);";  // 3 x 400 characters do not fit in 1023
  body += "M2=5;M1";
  const std::string reply = f.request("POST / HTTP/1.0\r\n\r\n" + body);
  // Two values and their separator take 400 + 1 + 400 = 801 characters, and a third would need
  // 1202. The last M1 would need just two more, yet it is missing too: once a value has been left
  // out, no later one is added.
  const std::string values = std::string(399, ' ') + "0;" + std::string(399, ' ') + "0";
  EXPECT_EQ(reply, post_reply(values));
  EXPECT_EQ(f.Ctx->M[2], 5) << "write items after the cut are still carried out";

  std::string many;  // 511 + 1 + 511 = 1023: exactly full
  many = "M1(%511d);M1(%511d)";
  EXPECT_EQ(f.request("POST / HTTP/1.0\r\n\r\n" + many),
            post_reply(std::string(510, ' ') + "0;" + std::string(510, ' ') + "0"));
}

TEST(Post, LateBodyAndBrokenHeads) {
  WebFixture f;
  f.log_in();
  f.Ctx->M[1] = 4;
  f.Io.Sockets[50].LateBody = "M1;M2=3";
  EXPECT_EQ(f.request("POST / HTTP/1.0\r\nContent-Length: 7\r\n\r\n"), post_reply("4"));
  EXPECT_EQ(f.Ctx->M[2], 3);

  // No body comes: it is given up on after the bound, and the empty body
  // reads as one empty item.
  EXPECT_EQ(f.request("POST / HTTP/1.0\r\n\r\n"), post_reply("0"));
  // The extra millisecond is the first poll, which receives the head; the wait for the body counts
  // from there.
  EXPECT_EQ(f.FirstByteMs, 1 + LATE_BODY_WAIT_MS);

  // The head is cut off before its empty line, so "M2=9" is not taken for a body.
  EXPECT_EQ(f.request("POST / HTTP/1.0\r\nContent-Length: 4\r\nM2=9"),
            "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(f.Ctx->M[2], 3) << "a head without its empty line carries nothing out";

  // A body received late fills at most the rest of the request buffer.
  const std::string head = "POST / HTTP/1.0\r\n" + std::string(990, 'h') + "\r\n\r\n";
  // The head is 17 + 990 + 4 = 1011 characters, which leaves 12 of the 1023. "M1;" takes 3 of
  // them, so 9 of the 100 x's arrive and form the bad item in the reply.
  f.Io.Sockets[50].LateBody = "M1;" + std::string(100, 'x');
  const std::string reply = f.request(head);
  EXPECT_EQ(reply, post_reply("4;[error : bad syntax : " + std::string(1023 - head.size() - 3, 'x') + "]"));
}

TEST(Post, ClientNotLoggedInChangesNothing) {
  WebFixture f;
  f.Pages.put("password.html", PASSWORD_HTML);
  EXPECT_EQ(f.request("POST / HTTP/1.0\r\n\r\nM1=5;M1"), file_reply(PASSWORD_HTML, "text/html"));
  // The login is checked before the form of the head: a client that is logged in would get a 400
  // for this.
  EXPECT_EQ(f.request("POST / HTTP/1.0\r\nno empty line"), file_reply(PASSWORD_HTML, "text/html"));
  EXPECT_EQ(f.Ctx->M[1], 0);
}

TEST(Post, CrossSiteIsRefused) {
  struct Case {
    const char* headers;
    bool carried_out;
  };
  const Case cases[] = {
      {"", true},  // a tool that sends neither header
      {"Host: plc:8080\r\n", true},
      {"Host: plc:8080\r\nOrigin: http://plc:8080\r\n", true},
      {"host: PLC:8080\r\norigin: http://plc:8080\r\n", true},
      {"Host: plc\r\nOrigin: http://plc:80\r\n", true},
      {"Host: plc:8080\r\nReferer: http://plc:8080/page.html?x\r\n", true},
      {"Host: plc:8080\r\nOrigin: http://evil.example\r\n", false},
      {"Host: plc:8080\r\nOrigin: http://plc:8081\r\n", false},
      {"Host: plc:8080\r\nOrigin: null\r\n", false},
      {"Host: plc:8080\r\nReferer: http://evil.example/plc:8080\r\n", false},
      // The Origin decides when both are there.
      {"Host: plc:8080\r\nOrigin: http://evil.example\r\nReferer: http://plc:8080/\r\n", false},
      {"Origin: http://plc:8080\r\n", false},  // no Host to compare with
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    WebFixture f;
    f.log_in();
    // The body writes 7 and reads it back, so a POST that is carried out answers "7".
    const std::string reply =
        f.request(std::string("POST / HTTP/1.1\r\n") + c.headers + "\r\nM3=7;M3");
    EXPECT_EQ(reply, c.carried_out ? post_reply("7") : NOT_FOUND);
    // The value is checked as well as the reply, since a 404 alone would not show that the write
    // was held back.
    EXPECT_EQ(f.Ctx->M[3], c.carried_out ? 7 : 0);
  }
  WebFixture f;
  f.log_in();
  EXPECT_EQ(f.request("POST / HTTP/1.0\r\nHost: plc\r\n\r\nOrigin: http://b\r\n"),
            post_reply("[error : bad syntax : Origin: http://b\r\n]"))
      << "a body is no header";
}

// A POST is carried out only when its Host names this controller, by any
// of its names, whatever the port; or when it has no Host at all.
TEST(Post, HostMustNameThisController) {
  struct Case {
    const char* headers;
    bool carried_out;
  };
  // A rebound name has an Origin equal to its Host, so the origin check would let it pass and the
  // list of names has to stop it. The whole name must match, which rules out "plc.evil.example"
  // and "xplc". An empty Host is refused although a missing one is accepted, and two Host lines
  // are refused even when they agree. An IPv6 address needs its brackets, with nothing but a port
  // of digits after them.
  const Case cases[] = {
      {"", true},
      {"Host: plc:8080\r\n", true},
      {"Host: PLC\r\n", true},
      {"Host: localhost:9999\r\n", true},
      {"Host: hmi.plant.local\r\n", true},
      {"Host: 10.0.0.5:81\r\n", true},
      {"Host: [fd00::5]:8080\r\n", true},
      {"Host: [FD00:0:0::5]\r\n", true},  // another spelling of the same address
      {"Host: evil.example\r\nOrigin: http://evil.example\r\n", false},  // a rebound name
      {"Host: [fd00::6]:80\r\nOrigin: http://[fd00::6]:80\r\n", false},
      {"Host: plc\r\nHost: plc\r\n", false},
      {"Host: plc\r\nHost: evil.example\r\n", false},
      {"Host:\r\n", false},
      {"Host: :8080\r\n", false},
      {"Host: plc:80x\r\n", false},
      {"Host: plc:8080:1\r\n", false},
      {"Host: fd00::5\r\n", false},
      {"Host: [fd00::5\r\n", false},
      {"Host: [fd00::5]x\r\n", false},
      {"Host: plc.evil.example\r\n", false},
      {"Host: xplc\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    WebFixture f;
    // The list adds to the names already known: "plc" and "localhost" are not in it and are still
    // accepted.
    ASSERT_EQ(web_allow_hosts(*f.Web, "hmi.plant.local,10.0.0.5,[fd00::5]"), HostListResult::Ok);
    f.log_in();
    const std::string reply =
        f.request(std::string("POST / HTTP/1.1\r\n") + c.headers + "\r\nM3=7;M3");
    EXPECT_EQ(reply, c.carried_out ? post_reply("7") : NOT_FOUND);
    EXPECT_EQ(f.Ctx->M[3], c.carried_out ? 7 : 0);
  }
}

TEST(Post, AllowedHostLists) {
  struct Case {
    const char* list;
    HostListResult result;
  };
  const std::string longest(HOST_NAME_LENGTH_MAX, 'n');
  const std::string too_long = longest + "n";
  // Repeated names are allowed, and so is one comma at the end, but an empty name between two
  // commas is not. A name may be exactly HOST_NAME_LENGTH_MAX long.
  const Case cases[] = {
      {"", HostListResult::Ok},
      {"a,b,a", HostListResult::Ok},
      {longest.c_str(), HostListResult::Ok},
      {too_long.c_str(), HostListResult::BadName},
      {"a,,b", HostListResult::BadName},
      {"a,", HostListResult::Ok},
  };
  for (const Case& c : cases) {
    auto web = std::make_unique<WebServer>();
    EXPECT_EQ(web_allow_hosts(*web, c.list), c.result) << c.list;
  }
  auto web = std::make_unique<WebServer>();
  std::string many;
  // The "<=" makes one name more than fit. The names all differ and the comma at the end is
  // allowed, so the number of names is what fails.
  for (std::size_t i = 0; i <= HOST_NAMES_MAX; ++i) many += "h" + std::to_string(i) + ",";
  EXPECT_EQ(web_allow_hosts(*web, many.c_str()), HostListResult::TooMany);
}

// A password query is carried out only under this controller's own Host;
// a page GET is served whatever its Host says.
TEST(Get, PasswordQueryNeedsThisControllersHost) {
  WebFixture f;
  f.Pages.put("a.html", "<p>a</p>");
  f.Pages.put("password.html", PASSWORD_HTML);
  const std::string a = file_reply("<p>a</p>", "text/html");
  const std::string pw = file_reply(PASSWORD_HTML, "text/html");
  // The password is right, but the foreign Host gets the request refused; the next request shows
  // that no login took place.
  EXPECT_EQ(f.request("GET /a.html?password=secret HTTP/1.1\r\nHost: evil.example\r\n\r\n"),
            NOT_FOUND);
  EXPECT_EQ(f.request("GET /a.html HTTP/1.1\r\nHost: plc\r\n\r\n"), pw) << "not logged in";
  EXPECT_EQ(f.request("GET /a.html?password=secret HTTP/1.1\r\nHost: plc\r\nHost: plc\r\n\r\n"),
            NOT_FOUND);
  EXPECT_EQ(f.request("GET /a.html?password=secret HTTP/1.1\r\nHost: plc:8080\r\n\r\n"), a);
  // The Host is checked before the password, so this wrong password does not log the client out.
  // The last request confirms it.
  EXPECT_EQ(f.request("GET /a.html?password=wrong HTTP/1.1\r\nHost: evil.example\r\n\r\n"),
            NOT_FOUND);
  EXPECT_EQ(f.request("GET /a.html HTTP/1.1\r\nHost: evil.example\r\n\r\n"), a)
      << "still logged in; a page GET is served whatever its Host";
}

// A password query that a browser sent for another site's page (an image
// pointing at it) neither logs in nor out, nor counts as a guess.
TEST(Get, CrossSitePasswordQueriesAreIgnored) {
  WebFixture f;
  f.Pages.put("a.html", "<p>a</p>");
  f.Pages.put("password.html", PASSWORD_HTML);
  const std::string a = file_reply("<p>a</p>", "text/html");
  const std::string pw = file_reply(PASSWORD_HTML, "text/html");
  // Any one of these signs is enough. In the second entry the Referer names this controller, but
  // Sec-Fetch-Site outweighs it and is read without regard to case.
  const char* cross[] = {
      "Sec-Fetch-Site: cross-site\r\n",
      "Sec-Fetch-Site: Cross-Site\r\nReferer: http://plc/\r\n",
      "Referer: http://evil.example/page.html\r\n",
      "Origin: http://evil.example\r\n",
      "Origin: null\r\n",
  };
  for (const char* headers : cross) {
    SCOPED_TRACE(headers);
    const std::string get = std::string("GET /a.html?password=") + "%s HTTP/1.1\r\nHost: plc\r\n" + headers + "\r\n";
    // Puts the given password in place of the "%s", so that the right and the wrong one go out
    // under identical headers.
    auto with = [&](const char* given) {
      std::string r = get;
      r.replace(r.find("%s"), 2, given);
      return r;
    };
    // Unlike a foreign Host, a cross-site query is not answered with a 404. The query is ignored
    // and the page is handled as a plain GET, which gives the password page to a client that is
    // not logged in.
    EXPECT_EQ(f.request(with("secret")), pw) << "no login";
    f.log_in();
    // The loop sends one wrong password more than is allowed, enough to lock the address if they
    // counted.
    for (std::uint32_t i = 0; i <= WRONG_PASSWORDS_ALLOWED; ++i) {
      EXPECT_EQ(f.request(with("wrong")), a) << "no logout";
    }
    EXPECT_FALSE(login_locked(f.Web->Logins, CLIENT, f.Ctx->Time.ManualMs)) << "no guesses counted";
    // Without this the next set of headers would start logged in, and its "no login" check would
    // get the page.
    login_remove(f.Web->Logins, CLIENT);
  }
  // The operator's own pages, and addresses typed in, are no other site.
  EXPECT_EQ(f.request("GET /a.html?password=secret HTTP/1.1\r\nHost: plc:8080\r\n"
                      "Sec-Fetch-Site: same-origin\r\nReferer: http://plc:8080/password.html\r\n\r\n"),
            a);
  EXPECT_EQ(f.request("GET /a.html?password=wrong HTTP/1.1\r\nHost: plc\r\n"
                      "Sec-Fetch-Site: none\r\n\r\n"),
            pw);
}

TEST(Hosts, TheStartAddsTheListenAddressAndTheMachinesOwnNames) {
  auto web = std::make_unique<WebServer>();
  ASSERT_EQ(web_server_init(*web, "secret", "/nonexistent"), 0);
  ASSERT_EQ(web_server_start(*web, 0, "127.0.0.1"), ListenResult::Ok);
  // The zeroed array and the length one short of its size keep the name terminated even if the
  // system cuts it off.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // "LocalHost" is there to show that names are found whatever their letter case.
  for (const std::string& name : {std::string("localhost"), std::string("LocalHost"),
                                 std::string("127.0.0.1"), std::string(host)}) {
    EXPECT_TRUE(has_host_name(web->Hosts, name.data(), name.size())) << name;
  }
  EXPECT_FALSE(has_host_name(web->Hosts, "evil.example", 12));
  web_server_stop(*web);
}

TEST(Request, OtherMethodsGetNoReply) {
  WebFixture f;
  f.Pages.put("index.html", "x");
  f.log_in();
  // These get nothing at all, not even a 404. The method must be followed by a space, so "GET/"
  // and "POST/" are not recognised, and the lone "G" is shorter than any method's name.
  for (const char* r : {"HEAD / HTTP/1.0\r\n\r\n", "GET/ HTTP/1.0", "POST/", "PUT / HTTP/1.0", "G"}) {
    EXPECT_EQ(f.request(r), "") << r;
  }
}

}  // namespace
