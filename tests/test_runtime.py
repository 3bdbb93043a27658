"""Version, build facts, capability lists, the thread-count setting, memory statistics, compression."""

import os
import platform
import re

import pytest

import _vyn_core as m

OPERATORS = [
    "Linear", "ReLU", "GELU", "Softmax", "LayerNorm", "MatMul", "Add", "Mul", "Conv2D", "MaxPool2D",
    "BatchNorm", "Dropout", "Embedding", "Attention", "DecisionTree", "TreeEnsemble", "GradientBoosting",
    "SVM", "NaiveBayes", "KNN", "Clustering", "DBSCAN", "Decomposition", "Sigmoid", "Tanh", "LeakyReLU",
    "ELU", "Swish", "GroupNorm", "InstanceNorm", "LocalResponseNorm", "AvgPool2D", "GlobalAvgPool",
    "GlobalMaxPool", "AdaptiveAvgPool", "Conv1D", "Conv3D", "DepthwiseConv2D", "TransposeConv2D", "LSTM",
    "GRU", "RNN", "Reshape", "Transpose", "Concat", "Split", "Slice", "Gather", "Scatter",
]


def test_constants():
    assert m.VERSION == m.get_version() == "2.0.2"
    for flag in (m.CUDA_AVAILABLE, m.COMPRESSION_AVAILABLE, m.CRYPTO_AVAILABLE):
        assert flag is False
    assert re.fullmatch(r"[A-Z][a-z]{2} [ 1-3]\d \d{4} \d{2}:\d{2}:\d{2}", m.BUILD_DATE)


def test_build_info_keys_values_and_order():
    info = m.get_build_info()
    assert list(info) == ["architecture", "build_date", "compiler", "compression_available",
                          "crypto_available", "cuda_available", "platform", "version"]
    assert info["build_date"] == m.BUILD_DATE
    assert info["version"] == m.VERSION
    assert info["compression_available"] == info["crypto_available"] == info["cuda_available"] == "false"
    assert re.fullmatch(r"(GCC|Clang|MSVC) \d+", info["compiler"])
    assert info["platform"] == {"Linux": "Linux", "Windows": "Windows", "Darwin": "macOS"}[platform.system()]
    assert info["architecture"] == {"x86_64": "x64", "AMD64": "x64", "aarch64": "arm64",
                                    "arm64": "arm64"}[platform.machine()]


def test_capability_lists():
    assert m.get_supported_devices() == ["CPU", "AUTO"]
    assert m.get_supported_operators() == OPERATORS


def test_results_are_fresh_objects():
    m.get_supported_operators().append("Extra")
    info = m.get_build_info()
    del info["version"]
    usage = m.get_memory_usage()
    usage.clear()
    assert m.get_supported_operators() == OPERATORS
    assert "version" in m.get_build_info()
    assert len(m.get_memory_usage()) == 6


def test_memory_usage_is_six_zero_counters_in_key_order():
    usage = m.get_memory_usage()
    assert list(usage.items()) == [("current_usage", 0), ("model_cache", 0), ("operator_cache", 0),
                                   ("peak_usage", 0), ("tensor_pool", 0), ("total_allocated", 0)]


def test_clear_cache_returns_none():
    assert m.clear_cache() is None


class TestThreadCount:
    @pytest.fixture(autouse=True)
    def restore_setting(self):
        before = m.get_num_threads()
        yield
        m.set_num_threads(before)
        assert m.get_num_threads() == before

    def test_starts_at_hardware_concurrency(self):
        # The setting is only changed by these tests, which restore it.
        assert m.get_num_threads() == os.cpu_count()

    @pytest.mark.parametrize("proposal", [0, -4, -(2**31), "2h+1"])
    def test_out_of_range_is_ignored(self, proposal):
        hardware = os.cpu_count()
        m.set_num_threads(1)
        m.set_num_threads(2 * hardware + 1 if proposal == "2h+1" else proposal)
        assert m.get_num_threads() == 1

    @pytest.mark.parametrize("proposal", [1, "h", "2h"])
    def test_accepted_range(self, proposal):
        hardware = os.cpu_count()
        value = {"h": hardware, "2h": 2 * hardware}.get(proposal, proposal)
        assert m.set_num_threads(value) is None
        assert m.get_num_threads() == value


class TestCompression:
    @pytest.mark.parametrize("data", [b"", b"abc", b"\x00a\x00\x00", bytes(range(256)) * 3])
    @pytest.mark.parametrize("kind", [0, 123, 2**32 - 1])
    def test_identity_and_round_trip(self, data, kind):
        packed = m.compress_data(data, kind)
        assert type(packed) is bytes and packed == data
        for expected_size in (0, len(data), 100, 2**64 - 1):
            assert m.decompress_data(packed, kind, expected_size) == data

    def test_bytes_subclass_is_accepted(self):
        class Blob(bytes):
            pass

        result = m.compress_data(Blob(b"xyz"), 1)
        assert type(result) is bytes and result == b"xyz"

    def test_keyword_arguments(self):
        assert m.decompress_data(data=b"ab", compression_type=1, uncompressed_size=7) == b"ab"
