// The transposes between rows and planes, written once over a set of vector operations L
// (lanes.hpp). Included once per instruction set by kernels.cpp, inside that set's target region
// and namespace, like kernels_tpl.hpp: hence no include guard.
//
// Plane c of a block of n rows holds value c of every row, at c * n + row.

#if defined(__SSE2__)
// Values [c, cols) of four rows at `rows` -> planes c and on of a block of n rows, from `planes`:
// four by four, then a pair (rows of ten), then one at a time.
inline void four_rows_to_planes(const float* rows, std::uint64_t cols, std::uint64_t c, float* planes,
                                std::uint64_t n) {
    for (; c + 4 <= cols; c += 4) {
        lanes::Sse2::transpose(rows + c, cols, planes + c * n, n);
    }
    if (c + 2 <= cols) {
        const auto pair = [&](std::uint64_t row) {
            return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(rows + row * cols + c)));
        };
        const __m128 r01 = _mm_unpacklo_ps(pair(0), pair(1));  // x0c x1c x0c' x1c'
        const __m128 r23 = _mm_unpacklo_ps(pair(2), pair(3));  // x2c x3c x2c' x3c'
        _mm_storeu_ps(planes + c * n, _mm_movelh_ps(r01, r23));
        _mm_storeu_ps(planes + (c + 1) * n, _mm_movehl_ps(r23, r01));
        c += 2;
    }
    for (; c < cols; ++c) {
        for (std::uint64_t l = 0; l < 4; ++l) {
            planes[c * n + l] = rows[l * cols + c];
        }
    }
}
#endif

// rows[n][cols] -> planes[cols][n]: square blocks of L::kWidth rows by as many values, the values
// left over four rows at a time, and the rows left over four at a time, then one at a time. A
// kCols other than 0 is cols, known to the compiler, which then unrolls the loops over values.
template <class L, std::uint64_t kCols>
void to_planes_of(const float* rows, std::uint64_t n, std::uint64_t any_cols, float* planes) {
    const std::uint64_t cols = kCols != 0 ? kCols : any_cols;
    std::uint64_t i = 0;
#if defined(__SSE2__)
    if constexpr (L::kWidth > 1) {
        constexpr std::uint64_t W = L::kWidth;
        for (; i + W <= n; i += W) {
            std::uint64_t c = 0;
            for (; c + W <= cols; c += W) {
                L::transpose(rows + i * cols + c, cols, planes + c * n + i, n);
            }
            for (std::uint64_t h = 0; h < W; h += 4) {
                four_rows_to_planes(rows + (i + h) * cols, cols, c, planes + i + h, n);
            }
        }
        for (; i + 4 <= n; i += 4) {
            four_rows_to_planes(rows + i * cols, cols, 0, planes + i, n);
        }
    }
#endif
    for (; i < n; ++i) {
        for (std::uint64_t c = 0; c < cols; ++c) {
            planes[c * n + i] = rows[i * cols + c];
        }
    }
}

// Rows of ten are the built-in network's.
template <class L>
void to_planes(const float* rows, std::uint64_t n, std::uint64_t cols, float* planes) {
    if (cols == 10) {
        to_planes_of<L, 10>(rows, n, cols, planes);
    } else {
        to_planes_of<L, 0>(rows, n, cols, planes);
    }
}

// planes[cols][n] -> rows[n][cols], four rows at a time.
inline void from_planes(const float* planes, std::uint64_t n, std::uint64_t cols, float* rows) {
    std::uint64_t i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= n; i += 4) {
        if (cols == 3) {
            // Rows of three (the built-in network's result): four rows are three vectors.
            const __m128 a = _mm_loadu_ps(planes + i);          // a0 a1 a2 a3
            const __m128 b = _mm_loadu_ps(planes + n + i);      // b0 b1 b2 b3
            const __m128 d = _mm_loadu_ps(planes + 2 * n + i);  // d0 d1 d2 d3
            const __m128 ab01 = _mm_unpacklo_ps(a, b);          // a0 b0 a1 b1
            const __m128 ab23 = _mm_unpackhi_ps(a, b);          // a2 b2 a3 b3
            const __m128 d0d1 = _mm_shuffle_ps(d, d, _MM_SHUFFLE(1, 1, 0, 0));
            // a0 b0 d0 a1 | b1 d1 a2 b2 | d2 a3 b3 d3
            const __m128 first = _mm_shuffle_ps(ab01, _mm_shuffle_ps(d0d1, ab01, _MM_SHUFFLE(2, 2, 0, 0)),
                                                _MM_SHUFFLE(2, 0, 1, 0));
            const __m128 b1d1 = _mm_shuffle_ps(ab01, d, _MM_SHUFFLE(1, 1, 3, 3));  // b1 b1 d1 d1
            const __m128 second = _mm_shuffle_ps(b1d1, ab23, _MM_SHUFFLE(1, 0, 2, 0));
            const __m128 d2d3 = _mm_shuffle_ps(d, d, _MM_SHUFFLE(3, 3, 2, 2));      // d2 d2 d3 d3
            const __m128 a3b3 = _mm_movehl_ps(ab23, ab23);                          // a3 b3 a3 b3
            const __m128 third = _mm_shuffle_ps(_mm_shuffle_ps(d2d3, a3b3, _MM_SHUFFLE(0, 0, 0, 0)),
                                                _mm_shuffle_ps(a3b3, d2d3, _MM_SHUFFLE(3, 3, 1, 1)),
                                                _MM_SHUFFLE(2, 0, 2, 0));
            _mm_storeu_ps(rows + i * cols, first);
            _mm_storeu_ps(rows + i * cols + 4, second);
            _mm_storeu_ps(rows + i * cols + 8, third);
            continue;
        }
        std::uint64_t c = 0;
        for (; c + 4 <= cols; c += 4) {
            lanes::Sse2::transpose(planes + c * n + i, n, rows + i * cols + c, cols);
        }
        for (; c < cols; ++c) {
            for (std::uint64_t l = 0; l < 4; ++l) {
                rows[(i + l) * cols + c] = planes[c * n + i + l];
            }
        }
    }
#endif
    for (; i < n; ++i) {
        for (std::uint64_t c = 0; c < cols; ++c) {
            rows[i * cols + c] = planes[c * n + i];
        }
    }
}
