// The pieces every KML document of the server is written with.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/field.hpp>

#include "server/frame/reply.hpp"

namespace kelb::server {

inline constexpr std::string_view kKMLType = "application/vnd.google-earth.kml+xml";
inline constexpr std::string_view kKMLOpen = "<kml xmlns=\"http://www.opengis.net/kml/2.2\">";

// 200 with the KML content type, the disposition and the document.
inline void kmlReply(HttpResponse& w, std::string body, std::string_view disposition) {
  w.result(boost::beast::http::status::ok);
  w.set(boost::beast::http::field::content_type, kKMLType);
  w.set(boost::beast::http::field::content_disposition, disposition);
  w.body() = std::move(body);
}

// <tag>text</tag> with the text escaped to printable ASCII.
inline void kmlElement(std::string& out, std::string_view tag, std::string_view text) {
  out.append("<").append(tag).append(">");
  appendXMLEscapeASCII(out, text);
  out.append("</").append(tag).append(">");
}

}  // namespace kelb::server
