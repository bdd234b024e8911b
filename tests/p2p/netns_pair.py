"""Two network namespaces joined by a veth pair on 198.18.0.0/15, for the
tests that run the station in one and an independent peer in the other.
Each side has its address on a /24 and its loopback up; teardown deletes
both namespaces (and with them the veth pair)."""
import subprocess


def run(*args, check=True, timeout=60):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, timeout=timeout)


class NetnsPair:
    """Sides named by the test (e.g. "station", "peer"); namespace names and
    link names are the tag with a letter each, so parallel runs with
    different tags do not meet."""

    def __init__(self, tag, sides):
        # sides: ((name, namespace suffix, address), (name, namespace suffix, address))
        self.tag = tag
        self.sides = sides
        self.ns = {name: tag + suffix for name, suffix, _ in sides}

    def nsx(self, side):
        """The command prefix that runs a program inside a side's namespace."""
        return ["ip", "netns", "exec", self.ns[side]]

    def up(self):
        (a, _, a_ip), (b, _, b_ip) = self.sides
        for ns in self.ns.values():
            run("ip", "netns", "add", ns)
        run("ip", "link", "add", self.tag + "a", "netns", self.ns[a], "type", "veth", "peer", "name", self.tag + "b",
            "netns", self.ns[b])
        run(*self.nsx(a), "ip", "addr", "add", a_ip + "/24", "dev", self.tag + "a")
        run(*self.nsx(b), "ip", "addr", "add", b_ip + "/24", "dev", self.tag + "b")
        for side, link in ((a, "a"), (b, "b")):
            run(*self.nsx(side), "ip", "link", "set", "lo", "up")
            run(*self.nsx(side), "ip", "link", "set", self.tag + link, "up")

    def down(self):
        for ns in self.ns.values():
            run("ip", "netns", "del", ns, check=False)
