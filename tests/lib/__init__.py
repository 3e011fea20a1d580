# SPDX-License-Identifier: MIT
"""The pieces the suites share, a module for each concern."""
