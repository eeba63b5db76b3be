"""Endpoint modules of the local test service.

Every module here that has a `register(service)` function is loaded at start,
in name order; adding an endpoint is adding a file.
"""
