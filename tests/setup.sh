#!/usr/bin/env bash
# What the test suite needs on a fresh Debian machine (run as root): the
# build's system packages, the independent oracles and simulators, the
# optional Python extras the tests exercise, and the real example files.
# Safe to run again. Part of the README's test command.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Build: compiler, zlib, ISA-L (faster gzip input; optional). Tests: samtools
# as an independent oracle for MD/NM tags and SAM/BAM checks; pbsim and
# art_illumina simulate reads with known truth for the accuracy tests;
# binutils' objdump reads the built library for the instruction-set check;
# picard-tools validates paired SAM as a second, stricter reader; htslib
# (libhts-dev) writes BAM and CRAM in the core; headless Chromium opens the
# report page.
apt-get install -y -qq --no-install-recommends g++ cmake pkg-config zlib1g-dev libisal-dev libhts-dev \
  python3-pip samtools binutils pbsim art-nextgen-simulation-tools picard-tools chromium >/dev/null
python3 -m pip install -q --upgrade pip
# NumPy (a dependency), pysam and pyarrow (optional extras) are in the test
# extra too; installed first so that the SAM/BAM and Arrow tests run rather
# than skip.
python3 -m pip install -q numpy pysam pyarrow
# Real inputs for the data-driven tests (Debian example packages).
bench/fetch_data.sh >/dev/null
