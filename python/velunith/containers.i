// Sequence classes for lists of events and of nuclei.
%template(VectorEvent) std::vector<velunith::Event<Vector3, double> >;
%template(VectorTarget) std::vector<velunith::Target>;
