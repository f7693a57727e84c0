#!/usr/bin/env python3
"""An independent client of vantu-server: Python's grpcio with stubs generated
from our vantu.proto by grpc_tools. It checks the answers to hand-made wire
bytes (the decoder's exact failure texts), paths outside the route table, and
a streamed differential-expression answer joined and decoded.

usage: protocol_client_test.py <vantu-server> <vantu.proto dir> <dataset> <features>
Prints "OK" on success; any failure raises.
"""
import os
import subprocess
import sys
import tempfile

import grpc
from grpc_tools import protoc

server, proto_dir, dataset, features = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

out = tempfile.mkdtemp()
if protoc.main(["protoc", "-I" + proto_dir, "--python_out=" + out, "--grpc_python_out=" + out,
                os.path.join(proto_dir, "vantu.proto")]) != 0:
    raise SystemExit("protoc failed")
sys.path.insert(0, out)
import vantu_pb2  # noqa: E402
import vantu_pb2_grpc  # noqa: E402

proc = subprocess.Popen([server, "-t", "30"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
try:
    line = proc.stdout.readline().strip()
    assert line.startswith("VANTU_PORT:"), line
    channel = grpc.insecure_channel("127.0.0.1:" + line.split(":")[1],
                                    options=[("grpc.max_receive_message_length", -1)])

    def raw(path, payload, compression=None):
        """The status of one unary call carrying `payload` as the message."""
        call = channel.unary_unary(path, request_serializer=None, response_deserializer=None)
        try:
            return grpc.StatusCode.OK, call(payload, timeout=20, compression=compression)
        except grpc.RpcError as e:
            return e.code(), e.details()

    # Paths outside the route table: status 12 and no message.
    for path in ["/vantu.Analyzer/ping", "/other.Analyzer/Ping", "/vantu.AnalyzerX/Ping", "/vantu.Analyzer/",
                 "/vantu.Analyzer"]:
        code, details = raw(path, b"")
        assert code == grpc.StatusCode.UNIMPLEMENTED, (path, code)
        assert not details, (path, details)
    assert raw("/vantu.Analyzer/Ping", b"") == (grpc.StatusCode.OK, b"")

    prefix = "failed to decode Protobuf message: "
    cases = [
        ("/vantu.Analyzer/Analyze", bytes([0x12, 0x04, 0x0A, 0x02, 0x0A, 0x00]),
         "PcaParameters.num_pcs: AnalysisParams.pca_params: AnalysisRequest.params: "
         "invalid wire type: LengthDelimited (expected Varint)"),
        ("/vantu.Analyzer/SayHello", bytes([0x0A, 0x01, 0xFF]),
         "HelloRequest.name: invalid string value: data is not UTF-8 encoded"),
        ("/vantu.Analyzer/RegisterImages", bytes([0x22, 0x02, 0x4A, 0x05]),
         "RegisterImagesReqOpts.smooth_sigma: RegisterImagesReq.opts: buffer underflow"),
        ("/vantu.Analyzer/ComputeDiffExp", bytes([0x3A, 0x02, 0x22, 0x05]),
         "Track.group_clusters: DiffExpRequest.track: buffer underflow"),
        ("/vantu.Analyzer/Ping", bytes([0x07]), "invalid wire type value: 7"),
    ]
    for path, payload, reason in cases:
        code, details = raw(path, payload)
        assert code == grpc.StatusCode.INTERNAL, (path, code, details)
        assert details == prefix + reason, (path, details)

    # A compressed request frame: the server supports no compression.
    for compression in [grpc.Compression.Gzip, grpc.Compression.Deflate]:
        code, details = raw("/vantu.Analyzer/SayHello", bytes([0x0A, 0x02]) + b"py", compression)
        assert code == grpc.StatusCode.UNIMPLEMENTED, (compression, code, details)

    # An unknown field is skipped and the call proceeds.
    code, answer = raw("/vantu.Analyzer/SayHello", bytes([0x48, 0x01, 0x0A, 0x02]) + b"py")
    assert code == grpc.StatusCode.OK and vantu_pb2.HelloReply.FromString(answer).message == "Hello py!"

    # The streamed answer: chunks of at most 4 MiB that join into the unary answer.
    stub = vantu_pb2_grpc.AnalyzerStub(channel)
    request = vantu_pb2.DiffExpRequest(libraryType="Gene Expression", clusterName="groups", clusterIndices=[0, 1])
    request.matrixPointer.nimbalFilename = dataset
    request.track.GroupClusters.add(GroupClusters=[0, 1, 2, 3])
    request.track.GroupClusters.add(GroupClusters=[4, 5, 6, 7])
    chunks = [c.data for c in stub.ComputeDiffExpStream(request, timeout=60)]
    assert len(chunks) >= 2, len(chunks)
    assert all(len(c) == 4194304 for c in chunks[:-1]) and 0 < len(chunks[-1]) <= 4194304
    joined = b"".join(chunks)
    answer = vantu_pb2.DiffExpResponse.FromString(joined)
    assert len(answer.featureIndices) == features and len(answer.groupGeneStats) == 2
    unary = channel.unary_unary("/vantu.Analyzer/ComputeDiffExp", request_serializer=None,
                                response_deserializer=None)(request.SerializeToString(), timeout=60)
    assert unary == joined

    # A rejected request fails the stream with status 13 before any chunk.
    try:
        list(stub.ComputeDiffExpStream(vantu_pb2.DiffExpRequest(), timeout=20))
        raise AssertionError("stream succeeded")
    except grpc.RpcError as e:
        assert e.code() == grpc.StatusCode.INTERNAL and e.details() == "Matrix_pointer is nil", e.details()
    print("OK")
finally:
    proc.kill()
    proc.wait()
