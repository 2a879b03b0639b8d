"""One RemoveMachineCertificate call through grpcio, as a Python client of the helper would make it.

Usage: grpcio_call.py HOST:PORT. Prints the status code's name on the first line, then the
status text exactly as the client got it.
"""
import sys

import grpc

METHOD = "/halvorn.pm.windows.v1.WindowsPrivilegedHelperService/RemoveMachineCertificate"
REQUEST = b"\x0a\x0201"  # RemoveMachineCertificateRequest{serial: "01"}

with grpc.insecure_channel(sys.argv[1], options=[("grpc.enable_http_proxy", 0)]) as channel:
    call = channel.unary_unary(METHOD)
    try:
        call(REQUEST, timeout=30)
        code, text = grpc.StatusCode.OK, ""
    except grpc.RpcError as err:
        code, text = err.code(), err.details() or ""
sys.stdout.buffer.write((code.name + "\n" + text).encode("utf-8"))
