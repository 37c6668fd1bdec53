// One observed HTTP/1.x exchange (a request and its response) as the traffic
// inspector records it. Plain data: copied out of the engine into the capture
// store and read by the front ends (Traffic page, replay, HAR export, the CLI).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv::inspect {

// A header field as it was on the wire: the name keeps its case, the value
// has the white space around it removed (obsolete line folding becomes one space).
struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// Header fields of records that were given back, their strings still holding
// their room: a parser builds the next exchange's fields in them instead of
// allocating new strings per field (see CaptureStore::NewRecord).
struct SpareFields {
  std::vector<Header> request;
  std::vector<Header> response;
};

// One side of an exchange.
struct HttpMessage {
  std::vector<Header> headers;   // in wire order
  std::vector<Header> trailers;  // of a chunked body, in wire order
  // Payload bytes of the body (chunk framing not counted), however many were kept.
  std::int64_t bodySize = 0;
  // The first bytes of the payload (chunk framing removed, no content coding undone);
  // bodyTruncated says that bodySize is larger than what is kept here.
  std::string body;
  bool bodyTruncated = false;
  // The whole message was seen (head and body up to its end).
  bool complete = false;
  bool operator==(const HttpMessage&) const = default;
};

struct Exchange {
  // Assigned by the capture store: 1, 2, 3, ... in the order exchanges finish.
  std::uint64_t id = 0;
  // The connection it came on: a number that the inspector gives each
  // connection it watches (exchanges of one keep-alive connection share it).
  std::uint64_t connectionId = 0;
  std::string tunnelId;    // the proxy's "tunnel_id" metadata, empty when it has none
  std::string proxyName;   // the engine's proxy name
  std::string clientAddr;  // the public client, "ip:port" ("[ip]:port" for IPv6); empty when unknown

  // Wall-clock time of the request's first byte.
  std::chrono::system_clock::time_point started{};
  // From the request's first byte to the response's first byte (an interim 1xx
  // counts); empty when no response byte came.
  std::optional<std::chrono::nanoseconds> timeToFirstByte;
  // From the request's first byte to the response's last byte, or to the moment
  // the exchange was given up (connection closed, upgrade, parser stopped).
  std::chrono::nanoseconds duration{};

  std::string method;   // "GET"
  std::string target;   // "/path?q" as sent
  std::string version;  // "HTTP/1.1"
  HttpMessage request;

  std::vector<int> interimStatuses;  // 1xx answers before the final one (100, 103)
  int status = 0;                    // 0 when no final response head was seen
  std::string reason;
  std::string responseVersion;
  HttpMessage response;

  // The connection switched protocols here (101, or 2xx to CONNECT); what
  // followed on it was not parsed.
  bool upgraded = false;
  // Request and response were both seen whole. False when the connection
  // ended (or the parser stopped) in the middle of the exchange.
  bool complete = false;

  // Made by sending a captured request again (Traffic page "Replay"), not seen
  // on a tunnel; replayOf is the id of the exchange it repeats.
  bool replay = false;
  std::uint64_t replayOf = 0;

  // Body bytes held by this record (what the capture store counts).
  std::size_t CapturedBodyBytes() const { return request.body.size() + response.body.size(); }
  bool operator==(const Exchange&) const = default;
};

}  // namespace orv::inspect
