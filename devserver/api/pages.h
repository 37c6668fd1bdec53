// Plain HTML pages for every service page the desktop app opens in the browser.
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace zl::dev {

struct Page {
  std::string_view path;
  std::string_view title;
  std::string_view body;  // HTML fragment
};

std::span<const Page> Pages();
std::string RenderPage(const Page& page);
std::string RenderErrorPage(int status, std::string_view reason);

}  // namespace zl::dev
