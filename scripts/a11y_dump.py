#!/usr/bin/env python3
"""Walks the app's accessibility tree over AT-SPI, as a screen reader does, and writes what it hears.

Run by scripts/a11y-tree inside its private display and session bus. Reads the demo e-mail and
password from standard input (one line each) so that they never reach the command line or a file;
drives the window through AT-SPI only (text entry, actions): signs in, creates a tunnel when the
account has none, connects it, and writes its dumps into the output folder; then sends two requests
through the tunnel and dumps the Traffic page.
"""
import http.client
import sys
import time
import urllib.parse

import pyatspi

INTERESTING_STATES = [
    (pyatspi.STATE_FOCUSABLE, "focusable"),
    (pyatspi.STATE_FOCUSED, "focused"),
    (pyatspi.STATE_CHECKABLE, "checkable"),
    (pyatspi.STATE_CHECKED, "checked"),
    (pyatspi.STATE_EDITABLE, "editable"),
    (pyatspi.STATE_SELECTED, "selected"),
]


def states(acc):
    s = acc.getState()
    out = [name for st, name in INTERESTING_STATES if s.contains(st)]
    if not s.contains(pyatspi.STATE_SENSITIVE) and (s.contains(pyatspi.STATE_FOCUSABLE) or acc.getRole() in (
            pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_ENTRY, pyatspi.ROLE_TEXT)):
        out.append("disabled")
    return out


def showing(acc):
    return acc.getState().contains(pyatspi.STATE_SHOWING)


def dump(acc, depth=0, lines=None):
    """Showing objects only; a nameless filler (a layout box) is not heard, its children are."""
    lines = [] if lines is None else lines
    if depth > 0 and not showing(acc):
        return lines
    if depth > 0 and not acc.name and acc.getRole() in (pyatspi.ROLE_FILLER, pyatspi.ROLE_PANEL):
        for i in range(acc.childCount):
            child = acc.getChildAtIndex(i)
            if child is not None:
                dump(child, depth, lines)
        return lines
    line = "  " * depth + acc.getRoleName()
    if acc.name:
        line += ' "%s"' % acc.name
    if acc.description:
        line += " (%s)" % acc.description
    st = states(acc)
    if st:
        line += " [" + ", ".join(st) + "]"
    lines.append(line)
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            dump(child, depth + 1, lines)
    return lines


def walk(acc):
    if acc is None:
        return
    yield acc
    for i in range(acc.childCount):
        yield from walk(acc.getChildAtIndex(i))


def find(root, pred, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        for acc in walk(root):
            try:
                if showing(acc) and pred(acc):
                    return acc
            except Exception:  # objects can go away while we look
                pass
        time.sleep(0.3)
    return None


def need(root, what, pred, timeout=30):
    acc = find(root, pred, timeout)
    if acc is None:
        sys.exit("a11y-tree: no %s on screen after %d s" % (what, timeout))
    return acc


def named(role, name):
    return lambda a: a.getRole() == role and a.name == name


def press(acc):
    action = acc.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("Press", "press", "Toggle", "toggle", "click"):
            action.doAction(i)
            return
    action.doAction(0)


def type_into(acc, text):
    acc.queryEditableText().setTextContents(text)


def app_window(timeout=60):
    desktop = pyatspi.Registry.getDesktop(0)
    deadline = time.time() + timeout
    while time.time() < deadline:
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name and "zephlane" in app.name.lower():
                for j in range(app.childCount):
                    win = app.getChildAtIndex(j)
                    if win is not None:
                        return app, win
        time.sleep(0.5)
    seen = [desktop.getChildAtIndex(i) for i in range(desktop.childCount)]
    sys.exit("a11y-tree: the app never showed up on the accessibility bus (seen: %s)" %
             ", ".join("%r with %d windows" % (a.name, a.childCount) for a in seen if a is not None))


def write(path, title, lines, secrets):
    text = "# " + title + "\n" + "\n".join(lines) + "\n"
    for s in secrets:
        if s and s in text:
            sys.exit("a11y-tree: refusing to write %s: it would hold a secret" % path)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    out_dir = sys.argv[1]
    email = sys.stdin.readline().rstrip("\n")
    password = sys.stdin.readline().rstrip("\n")
    app, win = app_window()

    need(win, "sign-in heading", named(pyatspi.ROLE_HEADING, "Sign in"))
    write(out_dir + "/sign-in.txt", "The sign-in screen, as a screen reader hears it (role \"name\" (description) [states])",
          dump(win), [password])

    type_into(need(win, "Email entry", lambda a: a.name == "Email" and a.getRole() != pyatspi.ROLE_LABEL), email)
    type_into(need(win, "Password entry", lambda a: a.name == "Password" and a.getRole() in (
        pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_TEXT)), password)
    press(need(win, "Sign in button", named(pyatspi.ROLE_PUSH_BUTTON, "Sign in")))
    need(win, "Tunnels heading", named(pyatspi.ROLE_HEADING, "Tunnels"), timeout=60)
    # The first list and the plan check come in the background.
    time.sleep(3)

    if find(win, lambda a: a.getRole() == pyatspi.ROLE_CHECK_BOX and a.name.startswith("Select "), 5) is None:
        press(need(win, "New tunnel button", named(pyatspi.ROLE_PUSH_BUTTON, "New tunnel")))
        dialog = None
        deadline = time.time() + 30
        while dialog is None and time.time() < deadline:
            for j in range(app.childCount):
                w = app.getChildAtIndex(j)
                if w is not None and w.name == "New tunnel":
                    dialog = w
            time.sleep(0.3)
        if dialog is None:
            sys.exit("a11y-tree: the New tunnel dialog never opened")
        type_into(need(dialog, "Name entry", named(pyatspi.ROLE_TEXT, "Name")), "storefront-api")
        type_into(need(dialog, "Subdomain entry", named(pyatspi.ROLE_TEXT, "Subdomain")), "storefront")
        type_into(need(dialog, "Local address entry", named(pyatspi.ROLE_TEXT, "Local address")), "127.0.0.1:3000")
        press(need(dialog, "Create tunnel button", named(pyatspi.ROLE_PUSH_BUTTON, "Create tunnel")))

    check = need(win, "tunnel check box",
                 lambda a: a.getRole() == pyatspi.ROLE_CHECK_BOX and a.name.startswith("Select ") and
                 a.getState().contains(pyatspi.STATE_SENSITIVE), timeout=30)
    # A tunnel created just now comes ticked.
    if not check.getState().contains(pyatspi.STATE_CHECKED):
        press(check)
    press(need(win, "Connect button", lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON and a.name == "Connect" and
               a.getState().contains(pyatspi.STATE_SENSITIVE)))
    need(win, "connected status", lambda a: a.name.startswith("Online — "), timeout=60)
    time.sleep(1)
    write(out_dir + "/main-view-connected.txt",
          "The main view with one tunnel connected, as a screen reader hears it (role \"name\" (description) [states])",
          dump(win), [password])

    # Two requests through the tunnel's public address, then the Traffic page with them listed.
    url = need(win, "public URL", lambda a: a.getRole() == pyatspi.ROLE_LABEL and a.name.startswith("http://"))
    public = urllib.parse.urlsplit(url.name)
    for method, path, body in (("GET", "/", None), ("POST", "/hooks/demo", b'{"event":"ping"}')):
        conn = http.client.HTTPConnection("127.0.0.1", public.port or 80, timeout=10)
        conn.request(method, path, body=body, headers={"Host": public.netloc, "Content-Type": "application/json"})
        conn.getresponse().read()
        conn.close()
    press(need(win, "Traffic entry", lambda a: a.name == "Traffic" and a.getRole() != pyatspi.ROLE_LABEL))
    need(win, "two listed requests", lambda a: a.getRole() == pyatspi.ROLE_LABEL and a.name == "2 requests")
    time.sleep(1)
    write(out_dir + "/traffic-page.txt",
          "The Traffic page with two requests listed, as a screen reader hears it (role \"name\" (description) [states])",
          dump(win), [password])


if __name__ == "__main__":
    main()
