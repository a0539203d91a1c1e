/*
 * Reads and rewrites SDP texts line by line, with no full parser: split_lines gives lines without
 * their line endings, and split_words gives space-separated fields. The offer and answer functions
 * track which media section they are in by counting m= lines from 0. inspect_offer checks the
 * viewer's offer and fills an OfferSummary. edit_answer and video_answer_defect use that summary's
 * video_mline to find the same section in the stack's answer, so they need inspect_offer to have
 * run first. parse_candidate and format_candidate turn candidate text into a Candidate and back,
 * and public_srflx_for derives a server-reflexive candidate from a host one.
 */
#include "peer/sdp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "peer/peer_values.hpp"
#include "text/ascii.hpp"

namespace tuvra::sdp {
namespace {

// Splits on LF and strips one trailing CR per line, so CRLF and bare LF endings both work.
// Trailing empty lines are dropped, so "v=0\r\n" gives {"v=0"}; empty lines in the middle are kept
// and later fail inspect_offer's line check. Empty input gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Runs of spaces count as one separator, and leading or trailing spaces give no empty words, so "
// a  b " gives {"a","b"}. Only the space counts; a tab stays inside its word.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = text.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find(' ', start);
    words.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    pos = end;
  }
  return words;
}

// The whole text must be a number that fits T: "12x" stops early and "65536" overflows a uint16_t,
// so both give nullopt, as does an empty text.
template <class T>
std::optional<T> to_number(std::string_view s) {
  T value{};
  if (s.empty()) return std::nullopt;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "a=rtcp-fb:96 nack pli" -> {"96", "nack pli"}
std::optional<std::pair<std::string_view, std::string_view>> attribute_with_pt(std::string_view line,
                                                                               std::string_view prefix) {
  // The payload type is not checked to be numeric. Without a space, all of the rest is the type
  // and the value is empty ("a=rtcp-fb:96" gives {"96",""}). Only outer spaces are trimmed, so
  // "nack  pli" with two spaces will not match "nack pli" later.
  if (!line.starts_with(prefix)) return std::nullopt;
  std::string_view rest = line.substr(prefix.size());
  std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::pair{rest, std::string_view{}};
  std::string_view value = rest.substr(space + 1);
  while (value.starts_with(' ')) value.remove_prefix(1);
  while (value.ends_with(' ')) value.remove_suffix(1);
  return std::pair{rest.substr(0, space), value};
}

// The characters a candidate foundation may use: letters, digits, '+' and '/'.
bool is_ice_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; }

}  // namespace

std::expected<OfferSummary, std::string> inspect_offer(std::string_view text) {
  auto lines = split_lines(text);
  // The first line must be exactly "v=0"; anything after it, even a space, is rejected.
  if (lines.empty() || lines.front() != "v=0")
    return std::unexpected(std::string("offer is not SDP: no v=0 line"));
  OfferSummary summary;
  bool has_origin = false, has_session_name = false;
  std::optional<std::size_t> media;  // index of the current media section
  bool in_first_video = false;
  std::vector<std::string_view> video_formats;
  std::vector<std::string_view> bundle;  // media ids of the first BUNDLE group
  std::vector<std::string_view> mids;    // media id per m-line, empty when none
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Each line needs a lower-case letter and then '=', so "V=0" or an empty line in the middle
    // fails; the reported line number counts from 1.
    if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0]))) {
      return std::unexpected(fmt::format("offer is not SDP: malformed line {}", i + 1));
    }
    if (line.starts_with("m=")) {
      media = media ? *media + 1 : 0;
      auto words = split_words(line.substr(2));
      // An m= line needs media, port, protocol and at least one format.
      if (words.size() < 4) return std::unexpected(fmt::format("offer is not SDP: malformed line {}", i + 1));
      // One mid slot per m-line, empty until an a=mid fills it, so an index into mids is an m-line
      // index.
      mids.emplace_back();
      // Only the first video section counts. At a later video m-line video_mline is already set,
      // so its attributes are skipped.
      in_first_video = words[0] == "video" && !summary.video_mline;
      if (in_first_video) {
        summary.video_mline = *media;
        video_formats.assign(words.begin() + 3, words.end());
      }
      continue;
    }
    if (!media) {
      has_origin = has_origin || line.starts_with("o=");
      has_session_name = has_session_name || line.starts_with("s=");
      // Only the first session-level BUNDLE group is kept; "a=group:BUNDLE 0 1" gives {"0","1"}.
      if (line.starts_with("a=group:BUNDLE") && bundle.empty()) {
        auto words = split_words(line.substr(14));
        bundle.assign(words.begin(), words.end());
      }
    } else if (line.starts_with("a=mid:")) {
      mids[*media] = line.substr(6);
    }
    // Fingerprints are collected at every level and in every section. The algorithm is lower-cased
    // and the value kept as written, and there must be exactly two fields.
    if (line.starts_with("a=fingerprint:")) {
      auto words = split_words(line.substr(14));
      if (words.size() != 2)
        return std::unexpected(fmt::format("offer has a malformed fingerprint on line {}", i + 1));
      summary.fingerprints.push_back({lower(words[0]), std::string(words[1])});
      continue;
    }
    if (!in_first_video) continue;
    if (auto map = attribute_with_pt(line, "a=rtpmap:")) {
      // The encoding name is compared without case, and the clock must start with "90000". A value
      // with no slash never matches, because the clock test then sees the whole value. The type
      // must also be listed on the m= line and be below 128, and the first type that passes wins:
      // "m=video 9 UDP/TLS/RTP/SAVPF 96 97" with "a=rtpmap:96 VP8/90000" gives 96.
      auto slash = map->second.find('/');
      bool vp8 = ascii_iequals(map->second.substr(0, slash), "VP8") &&
                 map->second.substr(slash + 1).starts_with("90000");
      bool listed = std::find(video_formats.begin(), video_formats.end(), map->first) != video_formats.end();
      auto pt = to_number<unsigned>(map->first);
      if (vp8 && listed && pt && *pt < 128 && !summary.vp8_payload_type) {
        summary.vp8_payload_type = static_cast<std::uint8_t>(*pt);
      }
    } else if (auto fb = attribute_with_pt(line, "a=rtcp-fb:")) {
      // This catches goog-remb only after the VP8 type is known; an earlier line is left to the
      // second pass below.
      if (summary.vp8_payload_type && to_number<unsigned>(fb->first) == *summary.vp8_payload_type &&
          fb->second == "goog-remb") {
        summary.vp8_has_remb = true;
      }
    }
  }
  // o= and s= count only before the first m= line.
  if (!has_origin || !has_session_name)
    return std::unexpected(std::string("offer is not SDP: no o= or s= line"));
  if (!media) return std::unexpected(std::string("offer is not SDP: no media"));
  summary.media_count = *media + 1;
  if (!bundle.empty()) {
    // The bundle m-line is the first section whose mid equals the group's first id; if no section
    // has that mid, bundle_mline stays empty.
    auto at = std::find(mids.begin(), mids.end(), bundle.front());
    if (at != mids.end()) summary.bundle_mline = static_cast<std::size_t>(at - mids.begin());
  }
  // goog-remb may come before the rtpmap line; look again now that the type is known.
  if (summary.vp8_payload_type && !summary.vp8_has_remb) {
    // With type 96 the pass looks for exactly "a=rtcp-fb:96 goog-remb" inside the video section,
    // counting m-lines as the first pass did.
    std::string want = fmt::format("a=rtcp-fb:{} goog-remb", *summary.vp8_payload_type);
    std::optional<std::size_t> m;
    for (auto line : lines) {
      if (line.starts_with("m=")) m = m ? *m + 1 : 0;
      if (m == summary.video_mline && line == want) summary.vp8_has_remb = true;
    }
  }
  return summary;
}

std::string edit_answer(std::string_view answer, const OfferSummary& offer) {
  const std::string msid_line = fmt::format("a=msid:{} {}", kStreamId, kTrackId);
  // Empty when the offer has no VP8, so no answer payload type matches it and no goog-remb is
  // added.
  const std::string vp8 = offer.vp8_payload_type ? std::to_string(*offer.vp8_payload_type) : std::string();
  std::string text;
  // Each line goes out with CRLF, whatever ending the answer used.
  auto emit = [&](std::string_view line) {
    text += line;
    text += "\r\n";
  };

  // The video section is collected first, because lines may have to go in
  // before ones already seen.
  std::vector<std::string> section;
  std::optional<std::size_t> mid_at, last_fb_at, rtpmap_at;
  bool has_msid = false, has_remb = false;
  // goog-remb goes after the last kept VP8 feedback line, or after the VP8 rtpmap if there is
  // none, and only when the offer had it and the answer lacks it. The msid line goes after a=mid
  // when the section has none. Without its anchor neither is added. The loop runs to
  // section.size() so a line after the last one still goes out, and remb comes before msid when
  // both share a slot.
  auto flush_video = [&] {
    std::optional<std::size_t> remb_at;
    if (offer.vp8_has_remb && !has_remb && !vp8.empty()) {
      if (auto after = last_fb_at ? last_fb_at : rtpmap_at) remb_at = *after + 1;
    }
    std::optional<std::size_t> msid_at;
    if (!has_msid && mid_at) msid_at = *mid_at + 1;
    for (std::size_t i = 0; i <= section.size(); ++i) {
      if (remb_at == i) emit(fmt::format("a=rtcp-fb:{} goog-remb", vp8));
      if (msid_at == i) emit(msid_line);
      if (i < section.size()) emit(section[i]);
    }
    section.clear();
  };

  std::optional<std::size_t> media;
  bool in_video = false;
  for (auto line : split_lines(answer)) {
    if (line.starts_with("m=")) {
      if (in_video) flush_video();
      media = media ? *media + 1 : 0;
      // When the offer has no video, video_mline is empty and no section is held back.
      in_video = media == offer.video_mline;
      if (!in_video) {
        emit(line);
        continue;
      }
      mid_at = last_fb_at = rtpmap_at = std::nullopt;
      has_msid = has_remb = false;
      section.emplace_back(line);
      continue;
    }
    if (!in_video) {
      emit(line);
      continue;
    }
    if (auto fb = attribute_with_pt(line, "a=rtcp-fb:")) {
      // nack, nack pli and ccm fir are kept for every payload type, and goog-remb only when
      // offered; any other feedback, such as transport-cc, is dropped.
      bool wanted = fb->second == "nack" || fb->second == "nack pli" || fb->second == "ccm fir" ||
                    (fb->second == "goog-remb" && offer.vp8_has_remb);
      if (!wanted) continue;
      has_remb = has_remb || (fb->second == "goog-remb" && fb->first == vp8);
      // Marks the position of the latest kept VP8 feedback line as an anchor for the goog-remb
      // insertion.
      if (fb->first == vp8) last_fb_at = section.size();
      section.emplace_back(line);
      continue;
    }
    if (line.starts_with("a=extmap:") && line.find("transport-wide-cc") != std::string_view::npos) continue;
    if (line.starts_with("a=msid:")) {
      has_msid = true;
      // Each answer msid line is replaced by the fixed stream and track ids.
      section.push_back(msid_line);
      continue;
    }
    if (line.starts_with("a=ssrc:")) {
      auto space = line.find(' ');
      if (space != std::string_view::npos && line.substr(space + 1).starts_with("msid:")) {
        // "a=ssrc:1234 msid:x y" becomes "a=ssrc:1234 msid:tuvra video"; other ssrc lines, such as
        // cname, pass unchanged.
        section.push_back(fmt::format("{} msid:{} {}", line.substr(0, space), kStreamId, kTrackId));
        continue;
      }
    }
    if (auto map = attribute_with_pt(line, "a=rtpmap:"); map && map->first == vp8) rtpmap_at = section.size();
    // If the section has more than one a=mid, the last one is the msid anchor.
    if (line.starts_with("a=mid:")) mid_at = section.size();
    section.emplace_back(line);
  }
  if (in_video) flush_video();
  return text;
}

std::optional<std::string> video_answer_defect(std::string_view answer, const OfferSummary& offer) {
  if (!offer.video_mline) return std::string("the offer has no video");
  std::optional<std::size_t> media;
  bool seen = false, sends = false, ssrc = false;
  for (auto line : split_lines(answer)) {
    if (line.starts_with("m=")) {
      media = media ? *media + 1 : 0;
      // The section at the offer's video index must itself be a video m-line; otherwise none of
      // its lines count.
      if (media == offer.video_mline) seen = line.starts_with("m=video ");
    }
    if (media != offer.video_mline || !seen) continue;
    // recvonly and inactive do not count as sending.
    sends = sends || line == "a=sendonly" || line == "a=sendrecv";
    ssrc = ssrc || line.starts_with("a=ssrc:");
  }
  // The first failing check is the one reported.
  if (!seen) return std::string("the answer has no video section");
  if (!sends) return std::string("the answer's video section does not send");
  if (!ssrc) return std::string("the answer's video section names no SSRC");
  return std::nullopt;
}

std::expected<Candidate, std::string> parse_candidate(std::string_view text) {
  // Both "a=candidate:..." and the bare text after "candidate:" parse the same.
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  auto words = split_words(text);
  auto bad = [](std::string_view what) {
    return std::unexpected(fmt::format("invalid ICE candidate: {}", what));
  };
  // The fixed part is foundation, component, transport, priority, address, port, "typ" and the
  // type.
  if (words.size() < 8) return bad("too few fields");
  Candidate c;
  if (words[0].size() > 32 || !std::all_of(words[0].begin(), words[0].end(), is_ice_char))
    return bad("foundation");
  c.foundation = words[0];
  auto component = to_number<std::uint32_t>(words[1]);
  // Components 1 to 256 are accepted; the transport that follows is stored without any check.
  if (!component || *component < 1 || *component > 256) return bad("component");
  c.component = *component;
  c.transport = words[2];
  auto priority = to_number<std::uint32_t>(words[3]);
  if (!priority) return bad("priority");
  c.priority = *priority;
  // The address is not parsed as an IP here; it is only required to be present.
  if (words[4].empty()) return bad("address");
  c.address = words[4];
  auto port = to_number<std::uint16_t>(words[5]);
  if (!port) return bad("port");
  c.port = *port;
  if (words[6] != "typ") return bad("no typ");
  c.type = words[7];
  // What follows the type must be name/value pairs, so a trailing "generation" with no value is
  // rejected.
  if ((words.size() - 8) % 2 != 0) return bad("extension without value");
  for (std::size_t i = 8; i < words.size(); i += 2) {
    // raddr and rport are kept apart (a repeated one overwrites the earlier), and every other pair
    // is kept in order as name then value.
    if (words[i] == "raddr") {
      c.related_address = std::string(words[i + 1]);
    } else if (words[i] == "rport") {
      auto rport = to_number<std::uint16_t>(words[i + 1]);
      if (!rport) return bad("rport");
      c.related_port = *rport;
    } else {
      c.extensions.emplace_back(words[i]);
      c.extensions.emplace_back(words[i + 1]);
    }
  }
  return c;
}

std::string format_candidate(const Candidate& c) {
  // No "candidate:" prefix. raddr and rport always come right after the type, then the extensions,
  // so a parse and format can reorder a line's pairs.
  std::string out = fmt::format("{} {} {} {} {} {} typ {}", c.foundation, c.component, c.transport,
                                c.priority, c.address, c.port, c.type);
  if (c.related_address) out += " raddr " + *c.related_address;
  if (c.related_port) out += fmt::format(" rport {}", *c.related_port);
  for (const auto& e : c.extensions) out += " " + e;
  return out;
}

std::optional<Candidate> public_srflx_for(const Candidate& host, const IpAddress& public_address) {
  // The transport is compared without case, so "UDP" also passes.
  if (host.type != "host" || !ascii_iequals(host.transport, "udp")) return std::nullopt;
  auto host_ip = parse_ip(host.address);
  // A host address that parse_ip rejects, or one of the other address family, gives nothing.
  if (!host_ip || host_ip->v6 != public_address.v6) return std::nullopt;
  Candidate c;
  // The "9" keeps it apart from the host's foundation, and the cut to 31 characters keeps it
  // within parse_candidate's 32-character limit: "1234" gives "91234".
  c.foundation = "9" + host.foundation.substr(0, 31);
  c.component = host.component;
  c.transport = host.transport;
  constexpr std::uint32_t kSrflxTypePreference = 100;
  // Type preference 100 in the top byte with the host's lower 24 bits: host priority 2122260223
  // (0x7E7F1EFF) gives 0x647F1EFF, which is 1686052607.
  c.priority = (kSrflxTypePreference << 24) | (host.priority & 0x00ffffff);
  c.address = ip_to_string(public_address);
  // The same port as the host, as a 1:1 mapping keeps it.
  c.port = host.port;
  c.type = "srflx";
  c.related_address = host.address;
  c.related_port = host.port;
  return c;
}

}  // namespace tuvra::sdp
