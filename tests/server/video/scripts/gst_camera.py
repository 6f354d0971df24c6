"""A camera stand-in: GStreamer's RTSP server on 127.0.0.1 with a test
picture in H.264, one user signing in by Basic or Digest, and optionally
TLS (rtsps). Prints "ready" once it serves.

  gst_camera.py PORT PATH USER PASSWORD basic|digest [CERT KEY]
"""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

port, path, user, password, method = sys.argv[1:6]
cert = sys.argv[6:8]

Gst.init(None)
server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service(port)

factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch(
    "( videotestsrc is-live=1 ! video/x-raw,width=320,height=240,framerate=30/1 "
    "! x264enc tune=zerolatency key-int-max=30 ! rtph264pay name=pay0 pt=96 )"
)
factory.set_shared(True)
factory.add_role_from_structure(
    Gst.Structure.from_string("user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0]
)

auth = GstRtspServer.RTSPAuth()
token = GstRtspServer.RTSPToken()
token.set_string("media.factory.role", "user")
if method == "digest":
    auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
    auth.add_digest(user, password, token)
else:
    auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
    auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
if cert:
    auth.set_tls_certificate(Gio.TlsCertificate.new_from_files(cert[0], cert[1]))
server.set_auth(auth)
server.get_mount_points().add_factory("/" + path, factory)
if server.attach(None) == 0:
    print("could not listen", flush=True)
    sys.exit(1)
print("ready", flush=True)
GLib.MainLoop().run()
