#!/usr/bin/python3
"""The reference for the engine's RPC latency: a bare grpcio server that
answers /proto.ConfigurationService/GetConfig and
/proto.SyncMappingService/ListSyncMapping with the request's own bytes (each
request reads as its response: the same fields under the same numbers). Prints its port, serves
until standard input closes."""

import sys
from concurrent import futures

import grpc


def echo(request, _context):
    return request


handler = grpc.method_handlers_generic_handler(
    "proto.ConfigurationService", {"GetConfig": grpc.unary_unary_rpc_method_handler(echo)})
mappings = grpc.method_handlers_generic_handler(
    "proto.SyncMappingService", {"ListSyncMapping": grpc.unary_unary_rpc_method_handler(echo)})
server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
server.add_generic_rpc_handlers((handler, mappings))
port = server.add_insecure_port("127.0.0.1:0")
server.start()
print(port, flush=True)
sys.stdin.read()
server.stop(0)
