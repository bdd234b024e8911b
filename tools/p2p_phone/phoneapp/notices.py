"""The doorbell notifications a station sent to its cloud."""
from .cloud import Failure


def events(cloud, args):
    raise Failure("phone_app events: not there yet")
