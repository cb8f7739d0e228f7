"""Action-masking policy modules."""
