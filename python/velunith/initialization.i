// Halo velocity distribution, initial conditions and injection.
%{
#include "velunith/Initialization.hpp"
%}

%include "velunith/Initialization.hpp"

%template(norm_maxwell) velunith::norm_maxwell<double>;
%template(norm_esc) velunith::norm_esc<double>;
%template(fv_halo_1d) velunith::fv_halo_1d<double>;
%template(check_halo_speed) velunith::check_halo_speed<double>;
%template(sample_halo_speed) velunith::sample_halo_speed<double>;
%template(random_isotropic_vector) velunith::random_isotropic_vector<Eigen::Vector3d, double>;
%template(check_halo_velocity_earth_frame) velunith::check_halo_velocity_earth_frame<Eigen::Vector3d, double>;
%template(sample_halo_velocity_earth_frame) velunith::sample_halo_velocity_earth_frame<Eigen::Vector3d, double>;
%template(random_incident_position) velunith::random_incident_position<Eigen::Vector3d, double>;
%template(init_halo) velunith::init_halo<Eigen::Vector3d, double>;
%template(init_Tbl) velunith::init_Tbl<Eigen::Vector3d, double>;
%template(init_Tbl_vertical) velunith::init_Tbl_vertical<Eigen::Vector3d, double>;
%template(init_T_isotropic) velunith::init_T_isotropic<Eigen::Vector3d, double>;
%template(inject) velunith::inject<Eigen::Vector3d, double>;
