/*
 * Builds the service's browser pages as complete HTML strings. A constant table holds the path,
 * title and body of the known pages; Pages() exposes it, and RenderPage turns one entry into a
 * document. RenderPage and RenderErrorPage both go through Layout, which puts the given body into
 * one shared shell whose navigation is built from the same table. Nothing changes at run time, so
 * calls need no order.
 */
#include "devserver/api/pages.h"

#include <array>

#include <fmt/format.h>

namespace zl::dev {
namespace {

// Table order is the order of the navigation links. The array size must follow the number of
// entries: one too many fails to compile, while one too few leaves an empty Page that would show
// up as a blank link.
constexpr std::array<Page, 8> kPages{{
    {"/dashboard", "Dashboard",
     "<p>This is the local Zephlane development service. Accounts, plans and tunnels are managed with "
     "<code>zephlane-devserver admin</code>; the desktop app signs in with the demo account.</p>"},
    {"/dashboard/billing", "Billing",
     "<p>Plans: Free trial (1 tunnel), Starter (3 tunnels), Pro (10 tunnels). The development service takes no "
     "payments; change a plan with <code>zephlane-devserver admin --data DIR set-plan --email E --plan "
     "pro</code>.</p>"},
    {"/dashboard/beta", "Account access",
     "<p>Suspension and trial expiry are set with the <code>suspend</code>, <code>unsuspend</code>, "
     "<code>set-trial</code> and <code>clear-trial</code> admin commands.</p>"},
    {"/docs", "Documentation",
     "<p>Create an HTTP or TCP tunnel in the desktop app, tick it and press Connect. HTTP tunnels are published "
     "under a subdomain of the service's domain; TCP tunnels get a public port.</p>"},
    {"/support", "Support", "<p>This development service has no support desk; ask the team that runs it.</p>"},
    {"/downloads", "Downloads",
     "<p>Release packages are published by the admin <code>set-release</code> command of this service.</p>"},
    {"/signup", "Sign up",
     "<p>Accounts of the development service are created with <code>zephlane-devserver admin --data DIR "
     "create-account</code>.</p>"},
    {"/forgot-password", "Forgot password",
     "<p>Set a new password with <code>zephlane-devserver admin --data DIR reset-password --email E</code>.</p>"},
}};

// Title and body go into the HTML unescaped, so callers must pass text that is already valid
// markup.
std::string Layout(std::string_view title, std::string_view body) {
  std::string nav;
  for (const auto& p : kPages) nav += fmt::format("<a href=\"{}\">{}</a> ", p.path, p.title);
  // Doubled braces in the CSS are fmt escapes for single ones; {0} places the title twice, in the
  // head and in the h1.
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>{0} - Zephlane</title>"
      "<style>body{{font-family:sans-serif;max-width:48rem;margin:2rem auto;color:#0f172a}}"
      "nav a{{margin-right:.75rem;color:#1d4ed8}}</style></head>\n"
      "<body><nav>{2}</nav><h1>{0}</h1>\n{1}\n</body></html>\n",
      title, body, nav);
}

}  // namespace

std::span<const Page> Pages() { return kPages; }

std::string RenderPage(const Page& page) { return Layout(page.title, page.body); }

std::string RenderErrorPage(int status, std::string_view reason) {
  // `reason` is one of our fixed texts, never request data.
  return Layout(fmt::format("{} {}", status, reason), "<p>There is no page here.</p>");
}

}  // namespace zl::dev
