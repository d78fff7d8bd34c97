#!/usr/bin/python3
"""The reference for the engine's RPC latency: a bare grpcio server that
answers /proto.ConfigurationService/GetConfig with the request's own bytes
(a GetConfigRequest reads as a GetConfigResponse). Prints its port, serves
until standard input closes."""

import sys
from concurrent import futures

import grpc


def echo(request, _context):
    return request


handler = grpc.method_handlers_generic_handler(
    "proto.ConfigurationService", {"GetConfig": grpc.unary_unary_rpc_method_handler(echo)})
server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
server.add_generic_rpc_handlers((handler,))
port = server.add_insecure_port("127.0.0.1:0")
server.start()
print(port, flush=True)
sys.stdin.read()
server.stop(0)
