// libgpucalc: reflectance of one band frame, on an OpenCL device when there is one, else on the
// CPU. The daemon loads the library at run time and looks both entry points up by their C++
// symbol names, so their signatures are fixed as they are. The library owns its OpenCL context
// and kernel; the caller owns every buffer.
#pragma once

#if defined(GPUCALC_BUILDING)
#define GPUCALC_API __attribute__((visibility("default")))
#else
#define GPUCALC_API
#endif

// Picks the OpenCL device and builds the kernel once; without a usable device (or with
// ZQ_GPUCALC=cpp in the environment) every later call computes on the CPU, and one line on stderr
// says why. Calling it again does nothing.
GPUCALC_API void initOpenCL();

// One 1280 x 960 band: out[i] = (raw[i] - *darkLevel) x plane[i] x *radianceFactor x
// *reflectanceFactor where raw[i] > *darkLevel, else 0. Every one of the 1,228,800 outputs is
// written; a value that is not a finite positive number (a broken factor or plane) is written as 0.
// Works before initOpenCL (on the CPU); safe to call from several threads.
GPUCALC_API void computeReflectivity(unsigned short *raw, float *radianceFactor, unsigned short *darkLevel,
                                     float *reflectanceFactor, float *plane, float *out);
