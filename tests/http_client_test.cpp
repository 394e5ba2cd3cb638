/*
 * Runs net::http_fetch against fake servers: each test gives a FakeHttpServer its paths, fetches
 * from it, then checks the response or the failure. A status such as 404 or an unfollowed 302
 * comes back as an ordinary response, while refused redirects, broken transfers, bad addresses,
 * timeouts and cancellations are thrown as HttpError and reduced to their kind by failure_kind.
 * Tests about origins run two servers side by side, which the client treats as separate origins.
 * What the servers recorded, in hits and last_headers, shows what was really sent.
 */
#include <gtest/gtest.h>

#include <thread>

#include "net/http_client.h"
#include "support/fake_http_server.h"

namespace parlova {
namespace {

using net::HttpError;
using net::HttpRequest;
using net::RedirectPolicy;
using testing::FakeHttpServer;
using testing::FakeResponse;

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

// When the fetch succeeds, ADD_FAILURE marks the test failed; the Transport returned after it only
// satisfies the signature, so a case expecting Transport cannot pass by accident. Exceptions of
// other types are left to gtest.
HttpError::Kind failure_kind(const HttpRequest& request, const net::BodySink& sink = {}) {
  try {
    net::http_fetch(request, sink);
  } catch (const HttpError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no failure for " << request.url;
  return HttpError::Kind::Transport;
}

TEST(HttpClient, CollectsOrStreamsTheBodyWithStatusAndHeaders) {
  FakeHttpServer server;
  server.serve("/a", {.status = 200, .body = std::string(300000, 'x'), .headers = {{"X-Thing", "yes"}}});
  server.serve("/gone", {.status = 404, .body = "nope"});

  auto collected = net::http_fetch(get(server.url("/a")));
  EXPECT_EQ(collected.status, 200);
  EXPECT_EQ(collected.body.size(), 300000u);
  EXPECT_EQ(collected.content_length, 300000u);
  // The server was given X-Thing, so the lookup must not depend on the case of the name.
  EXPECT_EQ(collected.header("x-thing"), "yes");

  std::size_t streamed = 0;
  long status_seen = 0;
  // The comma expression adds the piece's size first and then yields true, which keeps the
  // transfer going; a sink that returns false ends it as Aborted.
  auto r = net::http_fetch(
      get(server.url("/a")), [&](std::string_view piece) { return streamed += piece.size(), true; },
      [&](const net::HttpResponse& head) { status_seen = head.status; });
  EXPECT_EQ(streamed, 300000u);
  EXPECT_EQ(status_seen, 200);
  // Pieces handed to a sink are not collected a second time in the response.
  EXPECT_TRUE(r.body.empty());

  auto missing = net::http_fetch(get(server.url("/gone")));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "nope");
  EXPECT_EQ(net::reason_phrase(404), "Not Found");
}

TEST(HttpClient, FollowsRedirectsOnlyWhereThePolicyAllows) {
  FakeHttpServer a, b;
  b.serve("/file", {.body = "from b"});
  a.serve("/file", {.body = "from a"});
  a.redirect("/same", "/file");
  a.redirect("/other", b.url("/file"));

  EXPECT_EQ(net::http_fetch(get(a.url("/same"))).body, "from a");
  EXPECT_EQ(failure_kind(get(a.url("/other"))), HttpError::Kind::Redirect);  // default: same origin only
  auto https_only = get(a.url("/other"));
  https_only.redirects = RedirectPolicy::Https;  // plain http elsewhere is still refused
  EXPECT_EQ(failure_kind(https_only), HttpError::Kind::Redirect);
  auto any = get(a.url("/other"));
  any.redirects = RedirectPolicy::Any;
  EXPECT_EQ(net::http_fetch(any).body, "from b");
  auto none = get(a.url("/same"));
  none.redirects = RedirectPolicy::None;
  // Under None the redirect is itself the result, with no exception, unlike a hop that the policy
  // refuses.
  EXPECT_EQ(net::http_fetch(none).status, 302);
  // Three requests pointed at b, but only the one under Any may reach it: the two refused ones
  // must fail before contacting the target.
  EXPECT_EQ(b.hits("/file"), 1);

  // Each hop stays on the same origin, so the policy has no objection; the fetch must give up on
  // the endless chain by itself.
  a.redirect("/loop", "/loop");
  EXPECT_EQ(failure_kind(get(a.url("/loop"))), HttpError::Kind::Redirect);
}

TEST(HttpClient, CredentialGoesOnlyToItsOriginAndNeverComesBack) {
  FakeHttpServer home, other;
  home.serve("/file", {.body = "here"});
  home.redirect("/away", other.url("/bounce"));
  other.redirect("/bounce", home.url("/back"));
  home.serve("/back", {.body = "back home"});
  // Requests hold a pointer to this object, so it has to outlive each fetch that uses it.
  Secret credential("Bearer secret-1");

  auto same = get(home.url("/file"));
  same.authorization = &credential;
  EXPECT_EQ(net::http_fetch(same).body, "here");
  EXPECT_EQ(home.last_headers("/file")["authorization"], "Bearer secret-1");

  // Off to another origin and back: neither that origin nor the return trip sees it.
  auto bounced = get(home.url("/away"));
  bounced.authorization = &credential;
  bounced.redirects = RedirectPolicy::Any;
  EXPECT_EQ(net::http_fetch(bounced).body, "back home");
  EXPECT_EQ(home.last_headers("/away")["authorization"], "Bearer secret-1");
  EXPECT_EQ(other.last_headers("/bounce").count("authorization"), 0u);
  EXPECT_EQ(home.last_headers("/back").count("authorization"), 0u);

  // A request that starts elsewhere than the credential's origin never carries it.
  auto elsewhere = get(other.url("/bounce"));
  elsewhere.authorization = &credential;
  elsewhere.authorization_origin = home.url();
  // Stopping at the 302 confines the check to the first request, before any hop could have dropped
  // the credential.
  elsewhere.redirects = RedirectPolicy::None;
  EXPECT_EQ(net::http_fetch(elsewhere).status, 302);
  EXPECT_EQ(other.last_headers("/bounce").count("authorization"), 0u);
}

TEST(HttpClient, FailsClearlyWhenNoWholeReplyComes) {
  FakeHttpServer server;
  server.serve("/cut", {.body = std::string(200000, 'c'), .cut_after = 1000});
  server.serve("/stall", {.body = std::string(200000, 's'), .pause_after = 10});
  server.serve("/ok", {.body = "fine"});

  EXPECT_EQ(failure_kind(get(server.url("/cut"))), HttpError::Kind::Transport);
  EXPECT_EQ(failure_kind(get("not an address")), HttpError::Kind::InvalidUrl);
  EXPECT_EQ(failure_kind(get("ftp://127.0.0.1/x")), HttpError::Kind::InvalidUrl);

  auto limited = get(server.url("/stall"));
  limited.timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(failure_kind(limited), HttpError::Kind::Timeout);

  std::atomic<bool> cancel{false};
  auto cancellable = get(server.url("/stall"));
  cancellable.cancel = &cancel;
  // The delay gives the fetch time to reach the stalled body, so the flag interrupts a transfer
  // under way. The flag is atomic because this thread writes it while the fetch is running, and
  // the join keeps it alive until the write is done.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  EXPECT_EQ(failure_kind(cancellable), HttpError::Kind::Cancelled);
  stopper.join();

  // The server's reply is complete here; the sink's refusal alone makes the fetch fail.
  EXPECT_EQ(failure_kind(get(server.url("/ok")), [](std::string_view) { return false; }), HttpError::Kind::Aborted);
  server.release();
}

TEST(HttpClient, NamesTheOriginOfAnAddress) {
  // The host is lowered and the implied port 443 written out, so different spellings of one origin
  // compare equal as text.
  EXPECT_EQ(net::origin_of("https://Example.org/a/b?c"), "https://example.org:443");
  EXPECT_EQ(net::origin_of("http://127.0.0.1:8080/x"), "http://127.0.0.1:8080");
  // A file address has no origin to compare, which is reported as an empty string.
  EXPECT_EQ(net::origin_of("file:///etc/passwd"), "");
}

}  // namespace
}  // namespace parlova
