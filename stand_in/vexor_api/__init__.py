"""Stand-in of the outside controller service package ``vexor_api``.

Only what vexor_train binds is here. A real deployment installs the platform's
own package instead.
"""
