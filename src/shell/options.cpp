// placeholder while the skeleton comes up
