#!/usr/bin/env python3
"""One case that starts up, exchanges one step on port 5000 and ends without
a shutdown call: its trace must be written at process exit all the same.

    no_shutdown.py LIBRARY
"""
import ctypes
import sys

lib = ctypes.CDLL(sys.argv[1])
i32, f64 = ctypes.c_int32, ctypes.c_double
port, zero, one, source = i32(5000), i32(0), i32(1), i32(1)
ref = ctypes.byref
if lib.kelva_plus_loadip(ref(port), b"localhost", b"localhost", ref(zero), ref(zero)) != 0:
    sys.exit("loadip failed")
own, peer, data = f64(1.0), f64(0.0), (f64 * 1)(2.0)
if lib.kelva_com_init_c(ref(port), ref(zero), ref(source), ref(own), ref(peer), ref(zero), data, ref(one)) != 0:
    sys.exit("kelva_com_init_c failed")
if lib.kelva_com_write_c(ref(port), data, ref(one), ref(own)) != 1:
    sys.exit("kelva_com_write_c failed")
time, end = f64(0.0), f64(100.0)
if lib.kelva_com_read_c(ref(port), data, ref(one), ref(time), ref(end)) != 1:
    sys.exit("kelva_com_read_c failed")
print("exchanged one step; ending without a shutdown")
