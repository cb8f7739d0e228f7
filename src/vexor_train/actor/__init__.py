"""Ray actor utilities: the named-actor proxy, the step-statistics actor and the network-manager actor."""
