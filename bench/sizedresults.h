// The gateway side of the benchmarks' loopback servers: a reflow whose path
// names the size of the result it answers with, and that result served in
// 64 KiB slices, so a benchmark sets the download's size per request.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <string>

namespace lumobench {

// `port` is where clients reach the server (its own, or a relay's in front
// of it), read when a request comes: it is known only once bound.
inline void addSizedResultRoutes(httplib::Server &server, const int &port,
                                 const std::string &scheme = "http")
{
    server.Post(R"(/v1/reflow/(\d+))",
                [&port, scheme](const httplib::Request &req, httplib::Response &res) {
                    const std::string url = scheme + "://127.0.0.1:" + std::to_string(port)
                        + "/result/" + std::string(req.matches[1]);
                    res.set_content("event:progress\ndata:{\"code\":100}\n\nevent:end\ndata:{"
                                    "\"code\":200,\"data\":{\"url\":\""
                                        + url + "\"}}\n\n",
                                    "text/event-stream");
                });
    server.Get(R"(/result/(\d+))", [](const httplib::Request &req, httplib::Response &res) {
        const size_t size = std::stoull(req.matches[1]);
        res.set_content_provider(size, "application/pdf",
                                 [](size_t, size_t length, httplib::DataSink &sink) {
                                     static const std::string block(64 * 1024, 'p');
                                     return sink.write(block.data(),
                                                       std::min(length, block.size()));
                                 });
    });
}

} // namespace lumobench
