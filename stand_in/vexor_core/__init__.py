"""Stand-in of the outside agent package ``vexor_core``.

Only what vexor_train calls is here, written from what its callers expect.
A real deployment installs the platform's own package instead.
"""
