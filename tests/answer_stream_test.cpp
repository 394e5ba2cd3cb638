#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "ipc/answer_stream.h"
#include "support/test_core.h"

namespace parlova {
namespace {

using testing::http_request;
using testing::TestCore;
using namespace std::chrono_literals;

// Reads what the server side of a stream would send, as the connection thread does.
struct Reader {
  std::shared_ptr<HttpStream> body;
  std::atomic<int> wakes{0};

  explicit Reader(AnswerStream& stream) : body(stream.body()) {
    body->set_waker([this] { ++wakes; });
  }
  // Everything ready now; false once the body has ended.
  bool take(std::string& into) {
    std::string piece;
    bool more = body->read(piece);
    into += piece;
    return more;
  }
};

TEST(AnswerStream, WriterWaitsForRoomAndPiecesArriveInOrder) {
  auto stream = std::make_shared<AnswerStream>(2);
  Reader reader(*stream);
  std::atomic<int> written{0};
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 6; ++i) {
      std::string piece = "<" + std::to_string(i) + ">";
      stream->write(piece);
      EXPECT_TRUE(piece.empty());
      ++written;
    }
    stream->finish();
  });
  // With nobody reading, the writer stops once two pieces wait.
  while (written < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(written.load(), 2);

  std::string got;
  while (reader.take(got)) std::this_thread::sleep_for(1ms);
  writer.get();
  EXPECT_EQ(got, "<0><1><2><3><4><5>");
  EXPECT_FALSE(reader.body->failed());
  EXPECT_GT(reader.wakes.load(), 0);
}

TEST(AnswerStream, SentBuffersGoBackToTheWriter) {
  auto stream = std::make_shared<AnswerStream>(4);
  Reader reader(*stream);
  std::string piece(1 << 16, 'x');
  stream->write(piece);
  piece.assign(1 << 16, 'y');
  stream->write(piece);
  // As the connection thread does: each read swaps in the next piece and gives back the
  // buffer of the one just sent.
  std::string out;
  reader.body->read(out);
  out.clear();
  reader.body->read(out);
  EXPECT_EQ(out[0], 'y');
  piece = "z";
  stream->write(piece);
  EXPECT_TRUE(piece.empty());
  EXPECT_GE(piece.capacity(), std::size_t{1} << 16);
}

TEST(AnswerStream, AFailureOrAVanishedReaderEndsTheAnswer) {
  {
    auto stream = std::make_shared<AnswerStream>(4);
    Reader reader(*stream);
    std::string piece = "[1,";
    stream->write(piece);
    stream->fail();
    std::string got;
    EXPECT_FALSE(reader.take(got));
    EXPECT_TRUE(reader.body->failed());
    EXPECT_EQ(got, "");  // what was not sent would only make the cut look like an ending
  }
  {
    auto stream = std::make_shared<AnswerStream>(1);
    auto body = stream->body();
    std::string piece = "a";
    stream->write(piece);
    auto blocked = std::async(std::launch::async, [&] {
      std::string more = "b";
      stream->write(more);
    });
    body.reset();  // the connection closed
    EXPECT_THROW(blocked.get(), CommandError);
  }
  {
    // Nobody reads and nobody closes: the writer gives up instead of waiting for ever.
    auto stream = std::make_shared<AnswerStream>(1, 20ms);
    auto body = stream->body();
    std::string piece = "a";
    stream->write(piece);
    piece = "b";
    EXPECT_THROW(stream->write(piece), CommandError);
  }
}

// A command whose answer is `count` numbers, written in pieces of about `piece` bytes; it
// throws after `fail_after` pieces when that is given.
CommandTable table_with_streamed_probe(std::atomic<bool>* ended = nullptr) {
  auto table = build_command_table();
  table.add("probe_streamed", Mode::Async, [ended](Invocation& inv) -> Json {
    const auto count = inv.arg<std::int64_t>("count");
    const auto fail_after = inv.opt<std::int64_t>("failAfter");
    if (count < 0) fail("count must not be negative");
    inv.answer_streamed([=](JsonSink& sink) {
      struct Mark {
        std::atomic<bool>* ended;
        ~Mark() {
          if (ended) *ended = true;
        }
      } mark{ended};
      std::string piece = "[";
      std::int64_t pieces = 0;
      for (std::int64_t i = 0; i < count; ++i) {
        if (i > 0) piece += ',';
        piece += std::to_string(i);
        if (piece.size() >= 64 * 1024) {
          if (fail_after && pieces == *fail_after) throw std::runtime_error("disk gone");
          sink.write(piece);
          ++pieces;
        }
      }
      piece += ']';
      sink.write(piece);
    });
    return nullptr;
  });
  return table;
}

TEST(StreamedAnswers, ArriveWholeInChunksBesideOtherCalls) {
  TestCore core(table_with_streamed_probe());
  constexpr int kCount = 300'000;  // about 2 MB, many pieces
  std::vector<std::future<TestCore::Reply>> replies;
  for (int i = 0; i < 4; ++i) {
    replies.push_back(std::async(std::launch::async, [&] { return core.invoke("probe_streamed", {{"count", kCount}}); }));
  }
  EXPECT_EQ(core.invoke("get_app_version").status, 200);
  for (auto& f : replies) {
    auto reply = f.get();
    ASSERT_EQ(reply.status, 200);
    ASSERT_EQ(reply.value.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(reply.value[kCount - 1], kCount - 1);
  }
  // An empty answer and a failure before the answer begins, as for any command.
  EXPECT_EQ(core.invoke("probe_streamed", {{"count", 0}}).value, Json::array());
  auto refused = core.invoke("probe_streamed", {{"count", -1}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.value, "count must not be negative");
}

TEST(StreamedAnswers, AFailureHalfWayIsACutAnswerNotAShortOne) {
  TestCore core(table_with_streamed_probe());
  // The test client reads a chunked body whole and throws when its last chunk is missing.
  EXPECT_THROW(http_request(core.port, "POST", "/ipc/probe_streamed",
                            {{"X-Parlova-Token", core.bridge->token()}, {"Content-Type", "application/json"}},
                            R"({"count":300000,"failAfter":3})"),
               std::runtime_error);
  // The connection's loss is the whole effect: the next call is answered as usual.
  EXPECT_EQ(core.invoke("probe_streamed", {{"count", 3}}).value, Json::array({0, 1, 2}));
}

TEST(StreamedAnswers, StopWhenTheCallerGoesAway) {
  std::atomic<bool> ended{false};
  TestCore core(table_with_streamed_probe(&ended));
  int fd = testing::connect_loopback(core.port);
  ASSERT_GE(fd, 0);
  // Far more than the socket buffers hold: the writer must wait for a reader that never comes.
  const std::string body = R"({"count":20000000})";
  const std::string request = "POST /ipc/probe_streamed HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(core.port) +
                              "\r\nX-Parlova-Token: " + core.bridge->token() +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char head[256];
  ASSERT_GT(::recv(fd, head, sizeof head, 0), 0);
  ::close(fd);
  for (int i = 0; i < 3000 && !ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace parlova
