"""The phone app's P2P commands: live, talk-back, card recordings."""
from .cloud import Failure


def _absent(what):
    raise Failure("phone_app %s: not there yet" % what)


def live(cloud, args):
    _absent("live")


def talk(cloud, args):
    _absent("talk")


def records(cloud, args):
    _absent("records")


def playback(cloud, args):
    _absent("playback")


def download(cloud, args):
    _absent("download")
