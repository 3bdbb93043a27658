"""
VYN Runtime C++ Core - High-performance ML inference engine v2.0.2
"""
from __future__ import annotations
import collections.abc
import array
import ctypes
import typing
import numpy  # type: ignore[import-not-found, unused-ignore]
_NumberArray: typing.TypeAlias = numpy.ndarray[typing.Any, numpy.dtype[numpy.floating[typing.Any] | numpy.integer[typing.Any] | numpy.bool_]]
_Number: typing.TypeAlias = typing.SupportsFloat | typing.SupportsIndex
_Row: typing.TypeAlias = collections.abc.Sequence[_Number] | collections.abc.Iterator[_Number] | collections.abc.KeysView[_Number] | collections.abc.ValuesView[_Number] | _NumberArray
_Batch: typing.TypeAlias = collections.abc.Sequence[_Row] | collections.abc.Iterator[_Row] | collections.abc.KeysView[_Row] | collections.abc.ValuesView[_Row] | collections.abc.ItemsView[_Number, _Number] | _NumberArray
_Float32Buffer: typing.TypeAlias = numpy.ndarray[typing.Any, numpy.dtype[numpy.float32]] | array.array[float] | memoryview[typing.Any] | ctypes.Array[ctypes.c_float]
__all__: list[str] = ['AUTO', 'BUILD_DATE', 'BenchmarkResult', 'COMPRESSION_AVAILABLE', 'CPU', 'CRYPTO_AVAILABLE', 'CUDA', 'CUDA_AVAILABLE', 'Device', 'Engine', 'EngineException', 'LoaderException', 'ModelLoader', 'VERSION', 'VYNException', 'clear_cache', 'compress_data', 'decompress_data', 'get_build_info', 'get_memory_usage', 'get_num_threads', 'get_supported_devices', 'get_supported_operators', 'get_version', 'set_num_threads']
class Device:
    """
    Members:
    
      CPU
    
      CUDA
    
      AUTO
    """
    AUTO: typing.ClassVar[Device]
    CPU: typing.ClassVar[Device]
    CUDA: typing.ClassVar[Device]
    __members__: typing.ClassVar[dict[str, Device]]
    @typing.overload
    def __eq__(self, other: Device) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: typing.SupportsIndex) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: Device) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class BenchmarkResult:
    @property
    def max_time_ms(self) -> float:
        ...
    @property
    def mean_time_ms(self) -> float:
        ...
    @property
    def min_time_ms(self) -> float:
        ...
    @property
    def std_time_ms(self) -> float:
        ...
class Engine:
    def __init__(self, arg0: Device, /) -> None:
        """
        Initialize engine with device
        """
    def benchmark(self, inputs: _Batch, num_runs: typing.SupportsIndex = 100) -> BenchmarkResult:
        """
        Benchmark model performance
        """
    def get_device(self) -> Device:
        """
        Get current device
        """
    def get_model_info(self) -> str:
        """
        Get model information
        """
    def is_model_loaded(self) -> bool:
        """
        Check if model is loaded
        """
    def load_model(self, path: str | bytes) -> None:
        """
        Load VYN model from file path
        """
    def run(self, inputs: _Batch) -> list[list[float]]:
        """
        Run inference on input arrays
        """
    def run_into(self, inputs: _Batch, out: _Float32Buffer) -> int:
        """
        Run inference into a float32 buffer of shape (rows, 3); returns the rows written
        """
class ModelLoader:
    @staticmethod
    def get_file_info(path: str | bytes) -> dict[str, str]:
        """
        Get file information
        """
    @staticmethod
    def inspect_model(path: str | bytes) -> dict[str, str]:
        """
        Inspect model details
        """
    @staticmethod
    def validate_file(path: str | bytes) -> bool:
        """
        Validate VYN file format
        """
class VYNException(Exception):
    pass
class LoaderException(Exception):
    pass
class EngineException(Exception):
    pass
def clear_cache() -> None:
    """
    Clear internal caches
    """
def compress_data(data: bytes, compression_type: typing.SupportsIndex) -> bytes:
    """
    Compress data using specified algorithm
    """
def decompress_data(data: bytes, compression_type: typing.SupportsIndex, uncompressed_size: typing.SupportsIndex) -> bytes:
    """
    Decompress data using specified algorithm
    """
def get_build_info() -> dict[str, str]:
    """
    Get build information
    """
def get_memory_usage() -> dict[str, int]:
    """
    Get memory usage statistics
    """
def get_num_threads() -> int:
    """
    Get current number of threads
    """
def get_supported_devices() -> list[str]:
    """
    Get supported devices
    """
def get_supported_operators() -> list[str]:
    """
    Get supported operators
    """
def get_version() -> str:
    """
    Get C++ core version
    """
def set_num_threads(num_threads: typing.SupportsIndex) -> None:
    """
    Set number of threads for CPU operations
    """
AUTO: Device
BUILD_DATE: str
COMPRESSION_AVAILABLE: bool = False
CPU: Device
CRYPTO_AVAILABLE: bool = False
CUDA: Device
CUDA_AVAILABLE: bool = False
VERSION: str = '2.0.2'
