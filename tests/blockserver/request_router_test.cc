#include "blockserver/request_router.h"

#include <gtest/gtest.h>

#include <string>

#include "blockserver/blocked_page.h"

namespace kestralune {
namespace {

// Fails if routing is case-insensitive, method-agnostic, anchored anywhere but the start,
// or stricter than a plain prefix test.
TEST(RouteForTest, RoutesByExactPrefixOfTheWholeText) {
    const struct {
        std::string request;
        Route expected;
    } rows[] = {
        {"GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Route::proxyPac},
        {"GET /proxy.pac?v=2 HTTP/1.1\r\n", Route::proxyPac},
        {"GET /proxy.pacman HTTP/1.1\r\n", Route::proxyPac},
        {"GET /config.json HTTP/1.1\r\n", Route::configJson},
        {"GET /track-block?url=a HTTP/1.1\r\n", Route::trackBlock},
        {"GET /track-block HTTP/1.1\r\n", Route::trackBlock},
        {"HEAD /proxy.pac HTTP/1.1\r\n", Route::blocked},
        {"get /proxy.pac HTTP/1.1\r\n", Route::blocked},
        {"POST /config.json HTTP/1.1\r\n", Route::blocked},
        {" GET /proxy.pac HTTP/1.1\r\n", Route::blocked},
        {"GET /PROXY.PAC HTTP/1.1\r\n", Route::blocked},
        {"GET /blocked?url=a HTTP/1.1\r\n", Route::blocked},
        {"GET / HTTP/1.1\r\n", Route::blocked},
        {"CONNECT example.com:443 HTTP/1.1\r\n", Route::blocked},
        {"GET http://example.com/proxy.pac HTTP/1.1\r\n", Route::blocked},
        {"GET /proxy.pa", Route::blocked},
        {"", Route::blocked},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(routeFor(row.request), row.expected) << row.request;
    }
}

// Fails if the words are removed only at the start, rescanned after a removal, or if the
// request line is not cut at CR LF and then at the first space.
TEST(RequestTargetTest, StripsMethodWordsAnywhereAndTakesFirstPiece) {
    const struct {
        std::string request;
        std::string expected;
    } rows[] = {
        {"GET http://example.com/a?b HTTP/1.1\r\nHost: example.com\r\n\r\n",
         "http://example.com/a?b"},
        {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", "example.com:443"},
        {"POST /blocked?url=a HTTP/1.1\r\n", "/blocked?url=a"},
        {"GET /GET /x HTTP/1.1\r\n", "//x"},
        {"GEGET T /x HTTP/1.1\r\n", "GET"},
        {"HEAD /proxy.pac HTTP/1.1\r\n", "HEAD"},
        {"OPTIONS * HTTP/1.1\r\n", "OPTIONS"},
        {"GET /no-line-end HTTP/1.1", "/no-line-end"},
        {"GET /lf-only HTTP/1.1\nHost: x\n\n", "/lf-only"},
        {"\r\nGET /second-line HTTP/1.1\r\n", ""},
        {" GET /x HTTP/1.1\r\n", ""},
        {"GET ", ""},
        {"", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(requestTarget(row.request), row.expected) << row.request;
    }
}

// Fails if the "url" item is not decoded, "+" becomes a space, or a report without a
// usable item yields anything but its own (uncounted) target.
TEST(TrackedBlockTargetTest, ReturnsDecodedUrlItemElseTheTarget) {
    const struct {
        std::string request;
        std::string expected;
    } rows[] = {
        {"GET /track-block?url=https%3A%2F%2Fwww.example.com%2Fx HTTP/1.1\r\n",
         "https://www.example.com/x"},
        {"GET /track-block?source=filter&url=a.test&url=b.test HTTP/1.1\r\n", "a.test"},
        {"GET /track-block?url=a+b.test HTTP/1.1\r\n", "a+b.test"},
        {"GET /track-block?url= HTTP/1.1\r\n", ""},
        {"GET /track-block?url HTTP/1.1\r\n", "/track-block?url"},
        {"GET /track-block HTTP/1.1\r\n", "/track-block"},
        {"GET /track-block?url=%G1 HTTP/1.1\r\n", "/track-block?url=%G1"},
        {"GET /track-block?url=a b HTTP/1.1\r\n", "a"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(trackedBlockTarget(row.request), row.expected) << row.request;
    }
}

// Fails if the key differs between the forms one host arrives in (absolute URL, CONNECT
// authority, "www.", letter case, trailing dot), or if a direct path is counted.
TEST(NormalizedBlockedTargetTest, ReducesEveryFormOfOneHostToOneKey) {
    const struct {
        std::string target;
        std::string expected;
    } rows[] = {
        {"http://WWW.Example.com/path?q=1", "example.com"},
        {"https://example.com", "example.com"},
        {"example.com:443", "example.com"},
        {"www.example.com:443", "example.com"},
        {"Example.COM", "example.com"},
        {"  https://example.com/ \r\n", "example.com"},
        {"http://example.com./x", "example.com"},
        {"example.com.:443", "example.com"},
        {"www.example.com.", "example.com"},
        {"http://user:secret@example.com:8080/", "example.com"},
        {"http://ex%41mple.com/", "example.com"},
        {"//example.com/x", "example.com"},
        {"http://[2001:DB8::1]:8080/", "2001:db8::1"},
        {"[2001:db8::1]:443", "2001:db8::1"},
        {"1.2.3.4:443", "1.2.3.4"},
        {"example.com/x y", "example.com"},
        {"HEAD", "head"},
        {"/blocked?url=a", ""},
        {"/track-block", ""},
        {"http:///x", ""},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(normalizedBlockedTarget(row.target), row.expected) << row.target;
    }
}

// Fails if a header is renamed, reordered or added, the blank line is missing, or the
// length counts characters instead of UTF-8 bytes.
TEST(HttpResponseTest, WritesFixedHeadersAndByteLength) {
    EXPECT_EQ(httpResponse("204 No Content", "text/plain; charset=utf-8", ""),
              "HTTP/1.1 204 No Content\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 0\r\n"
              "Connection: close\r\n"
              "Cache-Control: no-store\r\n"
              "Access-Control-Allow-Origin: *\r\n"
              "\r\n");
    EXPECT_EQ(httpResponse("200 OK", "application/json; charset=utf-8", "\xC3\xA4\xF0\x9F\xA6\x81"),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 6\r\n"
              "Connection: close\r\n"
              "Cache-Control: no-store\r\n"
              "Access-Control-Allow-Origin: *\r\n"
              "\r\n\xC3\xA4\xF0\x9F\xA6\x81");
}

// Fails if the page's length is taken before encoding: its lion face is one character but
// four bytes, so a character count would cut the page short.
TEST(HttpResponseTest, BlockedPageLengthCountsItsFourByteEmoji) {
    const std::string page = blockedPage("CONNECT example.com:443 HTTP/1.1\r\n", "system");
    const std::string response = httpResponse("403 Forbidden", "text/html; charset=utf-8", page);
    const auto headerEnd = response.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_EQ(response.substr(headerEnd + 4), page);
    EXPECT_NE(response.find("\r\nContent-Length: " + std::to_string(page.size()) + "\r\n"),
              std::string::npos);
}

}  // namespace
}  // namespace kestralune
