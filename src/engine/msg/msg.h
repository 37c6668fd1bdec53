// Control messages exchanged with the tunnel server. Each record lists its
// JSON keys in wire order through `Fields()`; the codec (json_codec.h) writes
// them in that order and leaves empty values out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace orv::msg {

// One JSON key bound to a member.
template <class Owner, class T>
struct FieldDef {
  // A view, so the key text must outlive the table; the string literals used below do.
  std::string_view key;
  // Applied as rec.*member, which lets one table serve both writing and reading.
  T Owner::*member;
};

// Deduces the owner and value type from the member pointer, so the Fields() tables need not spell
// them out.
template <class Owner, class T>
constexpr FieldDef<Owner, T> F(std::string_view key, T Owner::*member) {
  return {key, member};
}

using StringMap = std::map<std::string, std::string>;
using StringList = std::vector<std::string>;

// Wire code 'o'. A Login with Version "1" and PoolCount 2 is sent as
// {"version":"1","pool_count":2}, since the empty fields are dropped.
struct Login {
  // Returned by TypeName and used as the record name in decode errors.
  static constexpr std::string_view kName = "Login";
  std::string Version;
  std::string Hostname;
  std::string Os;
  std::string Arch;
  std::string User;
  std::string PrivilegeKey;
  std::int64_t Timestamp = 0;
  std::string RunID;
  // Sent as a nested object. On reading, received entries are merged into the map.
  StringMap Metas;
  int PoolCount = 0;
  // The order here is the order on the wire. A member missing from this list is neither sent nor
  // read, so a new member needs an entry as well.
  static constexpr auto Fields() {
    return std::make_tuple(F("version", &Login::Version), F("hostname", &Login::Hostname), F("os", &Login::Os),
                           F("arch", &Login::Arch), F("user", &Login::User), F("privilege_key", &Login::PrivilegeKey),
                           F("timestamp", &Login::Timestamp), F("run_id", &Login::RunID), F("metas", &Login::Metas),
                           F("pool_count", &Login::PoolCount));
  }
  // Compares the members themselves, including any that Fields() does not list.
  bool operator==(const Login&) const = default;
};

// Wire code '1', the reply counterpart of Login in the type table.
struct LoginResp {
  static constexpr std::string_view kName = "LoginResp";
  std::string Version;
  std::string RunID;
  // Within this struct the name Error means this string, not the codec's Error type. Empty text is
  // left off the wire, so a reader sees no difference between empty and absent.
  std::string Error;
  static constexpr auto Fields() {
    return std::make_tuple(F("version", &LoginResp::Version), F("run_id", &LoginResp::RunID),
                           F("error", &LoginResp::Error));
  }
  bool operator==(const LoginResp&) const = default;
};

// Wire code 'p'. Only the fields that are set reach the wire, so a mostly default record stays
// small despite the long list.
struct NewProxy {
  static constexpr std::string_view kName = "NewProxy";
  std::string ProxyName;
  std::string ProxyType;
  // Written only when true; false is shown by the key being absent.
  bool UseEncryption = false;
  bool UseCompression = false;
  // Carried as plain text; the codec does not parse or check it.
  std::string BandwidthLimit;
  std::string BandwidthLimitMode;
  std::string Group;
  std::string GroupKey;
  StringMap Metas;
  // 0 is not sent. The codec checks only that a received number fits an int, not that it is a
  // valid port.
  int RemotePort = 0;
  StringList CustomDomains;
  // The wire key is "subdomain", without the underscore that the member's spelling might suggest.
  std::string SubDomain;
  StringList Locations;
  std::string HTTPUser;
  std::string HTTPPwd;
  std::string HostHeaderRewrite;
  StringMap Headers;
  std::string RouteByHTTPUser;
  std::string Sk;
  StringList AllowUsers;
  std::string Multiplexer;
  static constexpr auto Fields() {
    return std::make_tuple(
        F("proxy_name", &NewProxy::ProxyName), F("proxy_type", &NewProxy::ProxyType),
        F("use_encryption", &NewProxy::UseEncryption), F("use_compression", &NewProxy::UseCompression),
        F("bandwidth_limit", &NewProxy::BandwidthLimit), F("bandwidth_limit_mode", &NewProxy::BandwidthLimitMode),
        F("group", &NewProxy::Group), F("group_key", &NewProxy::GroupKey), F("metas", &NewProxy::Metas),
        F("remote_port", &NewProxy::RemotePort), F("custom_domains", &NewProxy::CustomDomains),
        F("subdomain", &NewProxy::SubDomain), F("locations", &NewProxy::Locations), F("http_user", &NewProxy::HTTPUser),
        F("http_pwd", &NewProxy::HTTPPwd), F("host_header_rewrite", &NewProxy::HostHeaderRewrite),
        F("headers", &NewProxy::Headers), F("route_by_http_user", &NewProxy::RouteByHTTPUser), F("sk", &NewProxy::Sk),
        F("allow_users", &NewProxy::AllowUsers), F("multiplexer", &NewProxy::Multiplexer));
  }
  bool operator==(const NewProxy&) const = default;
};

// Wire code '2'. The proxy name comes first on the wire, followed by the address and the error
// text.
struct NewProxyResp {
  static constexpr std::string_view kName = "NewProxyResp";
  std::string ProxyName;
  std::string RemoteAddr;
  std::string Error;
  static constexpr auto Fields() {
    return std::make_tuple(F("proxy_name", &NewProxyResp::ProxyName), F("remote_addr", &NewProxyResp::RemoteAddr),
                           F("error", &NewProxyResp::Error));
  }
  bool operator==(const NewProxyResp&) const = default;
};

// Wire code 'c'. With an empty ProxyName the body is just {}.
struct CloseProxy {
  static constexpr std::string_view kName = "CloseProxy";
  std::string ProxyName;
  static constexpr auto Fields() { return std::make_tuple(F("proxy_name", &CloseProxy::ProxyName)); }
  bool operator==(const CloseProxy&) const = default;
};

// Wire code 'w'. Its wire order is run_id, privilege_key, timestamp, which differs from Login,
// where run_id comes after the timestamp.
struct NewWorkConn {
  static constexpr std::string_view kName = "NewWorkConn";
  std::string RunID;
  std::string PrivilegeKey;
  std::int64_t Timestamp = 0;
  static constexpr auto Fields() {
    return std::make_tuple(F("run_id", &NewWorkConn::RunID), F("privilege_key", &NewWorkConn::PrivilegeKey),
                           F("timestamp", &NewWorkConn::Timestamp));
  }
  bool operator==(const NewWorkConn&) const = default;
};

// Wire code 'r'. The empty tuple makes the body always {}, so the frame is 9 + 2 = 11 bytes. On
// reading, any keys in the object are ignored.
struct ReqWorkConn {
  static constexpr std::string_view kName = "ReqWorkConn";
  static constexpr auto Fields() { return std::tuple<>(); }
  bool operator==(const ReqWorkConn&) const = default;
};

// Wire code 's'. The header's usage example decodes it with TakeInto, which does not look at the
// frame's code.
struct StartWorkConn {
  static constexpr std::string_view kName = "StartWorkConn";
  std::string ProxyName;
  std::string SrcAddr;
  std::string DstAddr;
  // The 16-bit type makes the decoder refuse values outside 0 to 65535. Port 0 is left out when
  // writing, and an absent key leaves the default of 0.
  std::uint16_t SrcPort = 0;
  std::uint16_t DstPort = 0;
  std::string Error;
  static constexpr auto Fields() {
    return std::make_tuple(F("proxy_name", &StartWorkConn::ProxyName), F("src_addr", &StartWorkConn::SrcAddr),
                           F("dst_addr", &StartWorkConn::DstAddr), F("src_port", &StartWorkConn::SrcPort),
                           F("dst_port", &StartWorkConn::DstPort), F("error", &StartWorkConn::Error));
  }
  bool operator==(const StartWorkConn&) const = default;
};

// Wire code 'v'. Both flags are sent only when true, so a record without them decodes to false for
// each.
struct NewVisitorConn {
  static constexpr std::string_view kName = "NewVisitorConn";
  std::string RunID;
  std::string ProxyName;
  std::string SignKey;
  std::int64_t Timestamp = 0;
  bool UseEncryption = false;
  bool UseCompression = false;
  static constexpr auto Fields() {
    return std::make_tuple(F("run_id", &NewVisitorConn::RunID), F("proxy_name", &NewVisitorConn::ProxyName),
                           F("sign_key", &NewVisitorConn::SignKey), F("timestamp", &NewVisitorConn::Timestamp),
                           F("use_encryption", &NewVisitorConn::UseEncryption),
                           F("use_compression", &NewVisitorConn::UseCompression));
  }
  bool operator==(const NewVisitorConn&) const = default;
};

// Wire code '3'. ProxyName and Error are the only things it carries.
struct NewVisitorConnResp {
  static constexpr std::string_view kName = "NewVisitorConnResp";
  std::string ProxyName;
  std::string Error;
  static constexpr auto Fields() {
    return std::make_tuple(F("proxy_name", &NewVisitorConnResp::ProxyName), F("error", &NewVisitorConnResp::Error));
  }
  bool operator==(const NewVisitorConnResp&) const = default;
};

// Wire code 'h'. With default values the body is {}, which decodes back to an equal Ping.
struct Ping {
  static constexpr std::string_view kName = "Ping";
  std::string PrivilegeKey;
  std::int64_t Timestamp = 0;
  static constexpr auto Fields() {
    return std::make_tuple(F("privilege_key", &Ping::PrivilegeKey), F("timestamp", &Ping::Timestamp));
  }
  bool operator==(const Ping&) const = default;
};

// Wire code '4'. A Pong with no error text is sent as {}.
struct Pong {
  static constexpr std::string_view kName = "Pong";
  std::string Error;
  static constexpr auto Fields() { return std::make_tuple(F("error", &Pong::Error)); }
  bool operator==(const Pong&) const = default;
};

// Wire code 'u'. The keys are single letters, which shortens each packet's body. A body over 10240
// bytes can be packed but is refused by a FrameReader with the default limit.
struct UDPPacket {
  static constexpr std::string_view kName = "UDPPacket";
  // Must be valid UTF-8: the writer replaces each bad byte with U+FFFD, so raw binary data has to
  // be put into a text form before it is stored here.
  std::string Content;
  std::string LocalAddr;
  std::string RemoteAddr;
  static constexpr auto Fields() {
    return std::make_tuple(F("c", &UDPPacket::Content), F("l", &UDPPacket::LocalAddr), F("r", &UDPPacket::RemoteAddr));
  }
  bool operator==(const UDPPacket&) const = default;
};

// Wire code 'i'. Unlike NatHoleClient it has a signature key, a timestamp and a pre-check flag,
// and no sid.
struct NatHoleVisitor {
  static constexpr std::string_view kName = "NatHoleVisitor";
  std::string TransactionID;
  std::string ProxyName;
  bool PreCheck = false;
  std::string Protocol;
  std::string SignKey;
  std::int64_t Timestamp = 0;
  // An empty list is omitted, not sent as []. A received list replaces the old contents, and null
  // empties it.
  StringList MappedAddrs;
  StringList AssistedAddrs;
  static constexpr auto Fields() {
    return std::make_tuple(F("transaction_id", &NatHoleVisitor::TransactionID),
                           F("proxy_name", &NatHoleVisitor::ProxyName), F("pre_check", &NatHoleVisitor::PreCheck),
                           F("protocol", &NatHoleVisitor::Protocol), F("sign_key", &NatHoleVisitor::SignKey),
                           F("timestamp", &NatHoleVisitor::Timestamp), F("mapped_addrs", &NatHoleVisitor::MappedAddrs),
                           F("assisted_addrs", &NatHoleVisitor::AssistedAddrs));
  }
  bool operator==(const NatHoleVisitor&) const = default;
};

// Wire code 'n'. The two address lists use the same keys as in NatHoleVisitor.
struct NatHoleClient {
  static constexpr std::string_view kName = "NatHoleClient";
  std::string TransactionID;
  std::string ProxyName;
  std::string Sid;
  StringList MappedAddrs;
  StringList AssistedAddrs;
  static constexpr auto Fields() {
    return std::make_tuple(F("transaction_id", &NatHoleClient::TransactionID),
                           F("proxy_name", &NatHoleClient::ProxyName), F("sid", &NatHoleClient::Sid),
                           F("mapped_addrs", &NatHoleClient::MappedAddrs),
                           F("assisted_addrs", &NatHoleClient::AssistedAddrs));
  }
  bool operator==(const NatHoleClient&) const = default;
};

// Not a Message alternative, so it has no wire code; it travels only inside NatHoleDetectBehavior.
// A range with From 0 and To 5 is written as {"to":5}, and the codec does not check that From is
// at most To.
struct PortsRange {
  static constexpr std::string_view kName = "PortsRange";
  int From = 0;
  int To = 0;
  static constexpr auto Fields() { return std::make_tuple(F("from", &PortsRange::From), F("to", &PortsRange::To)); }
  bool operator==(const PortsRange&) const = default;
};

// Also without a wire code of its own; it is the nested object in NatHoleResp.
struct NatHoleDetectBehavior {
  static constexpr std::string_view kName = "NatHoleDetectBehavior";
  std::string Role;
  int Mode = 0;
  int TTL = 0;
  int SendDelayMs = 0;
  // The wire key is "read_timeout", without the unit that the member name carries.
  int ReadTimeoutMs = 0;
  // Each element is decoded as a record. A bad bound is reported under the path
  // detect_behavior.candidate_ports.from, with no index.
  std::vector<PortsRange> CandidatePorts;
  int SendRandomPorts = 0;
  int ListenRandomPorts = 0;
  static constexpr auto Fields() {
    return std::make_tuple(F("role", &NatHoleDetectBehavior::Role), F("mode", &NatHoleDetectBehavior::Mode),
                           F("ttl", &NatHoleDetectBehavior::TTL),
                           F("send_delay_ms", &NatHoleDetectBehavior::SendDelayMs),
                           F("read_timeout", &NatHoleDetectBehavior::ReadTimeoutMs),
                           F("candidate_ports", &NatHoleDetectBehavior::CandidatePorts),
                           F("send_random_ports", &NatHoleDetectBehavior::SendRandomPorts),
                           F("listen_random_ports", &NatHoleDetectBehavior::ListenRandomPorts));
  }
  bool operator==(const NatHoleDetectBehavior&) const = default;
};

// Wire code 'm'. It is the one message here with a nested record.
struct NatHoleResp {
  static constexpr std::string_view kName = "NatHoleResp";
  std::string TransactionID;
  std::string Sid;
  std::string Protocol;
  StringList CandidateAddrs;
  StringList AssistedAddrs;
  // Nested records are never treated as empty, so a default NatHoleResp is sent as
  // {"detect_behavior":{}}.
  NatHoleDetectBehavior DetectBehavior;
  std::string Error;
  static constexpr auto Fields() {
    return std::make_tuple(F("transaction_id", &NatHoleResp::TransactionID), F("sid", &NatHoleResp::Sid),
                           F("protocol", &NatHoleResp::Protocol), F("candidate_addrs", &NatHoleResp::CandidateAddrs),
                           F("assisted_addrs", &NatHoleResp::AssistedAddrs),
                           F("detect_behavior", &NatHoleResp::DetectBehavior), F("error", &NatHoleResp::Error));
  }
  bool operator==(const NatHoleResp&) const = default;
};

// Wire code '5'. Response is sent only when true, so a message without that key reads as false.
struct NatHoleSid {
  static constexpr std::string_view kName = "NatHoleSid";
  std::string TransactionID;
  std::string Sid;
  bool Response = false;
  std::string Nonce;
  static constexpr auto Fields() {
    return std::make_tuple(F("transaction_id", &NatHoleSid::TransactionID), F("sid", &NatHoleSid::Sid),
                           F("response", &NatHoleSid::Response), F("nonce", &NatHoleSid::Nonce));
  }
  bool operator==(const NatHoleSid&) const = default;
};

// Wire code '6'. A failed report for sid "a" is sent as {"sid":"a"}, because a false success is
// left out.
struct NatHoleReport {
  static constexpr std::string_view kName = "NatHoleReport";
  std::string Sid;
  bool Success = false;
  static constexpr auto Fields() {
    return std::make_tuple(F("sid", &NatHoleReport::Sid), F("success", &NatHoleReport::Success));
  }
  bool operator==(const NatHoleReport&) const = default;
};

// Every message type the codec knows; the variant index is the type's slot
// in the type table.
using Message = std::variant<Login, LoginResp, NewProxy, NewProxyResp, CloseProxy, NewWorkConn, ReqWorkConn,
                             StartWorkConn, NewVisitorConn, NewVisitorConnResp, Ping, Pong, UDPPacket, NatHoleVisitor,
                             NatHoleClient, NatHoleResp, NatHoleSid, NatHoleReport>;

// The wire codes, in the order of the variant above.
inline constexpr char kTypeCodes[] = {'o', '1', 'p', '2', 'c', 'w', 'r', 's', 'v',
                                      '3', 'h', '4', 'u', 'i', 'n', 'm', '5', '6'};
// The array has no terminating zero, so its size is the number of codes, 18 for 18 types. Only the
// count is checked: order and uniqueness must be kept by hand, because a swapped pair would label
// messages with the wrong type and a repeated code would resolve to its last position.
static_assert(sizeof(kTypeCodes) == std::variant_size_v<Message>);

// Name of the message's type ("Login", ...).
std::string_view TypeName(const Message& m);

}  // namespace orv::msg
